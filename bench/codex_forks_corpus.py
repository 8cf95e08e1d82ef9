#!/usr/bin/env python3
"""Writes a Codex home whose rollouts fork and spawn, and prints what a reader must count in it.

    bench/codex_forks_corpus.py HOME MEGABYTES [SEED]
    bench/codex_forks_corpus.py HOME MEGABYTES one-parent

Shape: root rollouts of about 500 KB (about 2,000 files and 130,000 token counts per GB before the children),
mostly large lines without usage; one token count in five re-emits the previous total. Half of the roots
get one to three children, each a fork (`forked_from_id`), a spawned subagent (`thread_spawn`) or both, with
or without the parent's header embedded; a child replays its parent's whole rollout or a prefix of it, with
the original timestamps or restamped to its creation time, then adds its own turns. One child in five has
a child of its own, and one root in twenty with children is missing from the disk (its children's replay
is then the only trace of its usage). The same seed always gives the same bytes.

With "one-parent" it writes a single root of MEGABYTES and one child forked after the root's tenth turn that
adds one turn of its own: what a live child of a huge parent costs a pass.

The summary on standard output is the truth: `calls` distinct model calls that some file on disk still reports,
with `input` input tokens in all, against `token_count_lines` token counts written. `sibling_copies` (with
`sibling_copies_input`) are the calls of a missing root that more than one of its children holds: a reader
that counts each child's copy of a lost parent once counts those again.
"""
import json
import os
import random
import sys
import uuid
from datetime import datetime, timezone

EPOCH_MS = 1767225600000  # 2026-01-01T00:00:00Z
ROOT_BYTES = 500_000
FILLER = "".join(random.Random(7).choice("abcdefghijklmnopqrstuvwxyz _-/.,:;0123456789") for _ in range(1 << 20))


def iso(ms):
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def filler(rng, n):
    start = rng.randrange(len(FILLER) - n)
    return FILLER[start:start + n]


def line(ms, kind, payload):
    return json.dumps({"timestamp": iso(ms), "type": kind, "payload": payload}, separators=(",", ":")) + "\n"


def token_count(ms, total, last):
    def usage(n):
        return {"input_tokens": n, "cached_input_tokens": n // 2, "output_tokens": n // 10,
                "reasoning_output_tokens": 0, "total_tokens": n + n // 10}
    return line(ms, "event_msg", {"type": "token_count",
                                  "info": {"total_token_usage": usage(total), "last_token_usage": usage(last),
                                           "model_context_window": 272000},
                                  "rate_limits": None})


class Rollout:
    """One rollout: its header line, then (line, time, call) items; call names the model call that a token
    count reports, as (rollout id, number, input tokens), and is None for every other line and for a token
    count that only re-emits the previous total. A replayed item keeps the call of the original."""

    def __init__(self, rng, start_ms, cwd, parent=None, kind=None):
        self.id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        self.start_ms = start_ms
        self.cwd = cwd
        self.parent = parent
        self.items = []
        self.total = 0
        self.last = 0
        meta = {"id": self.id, "timestamp": iso(start_ms), "cwd": cwd, "originator": "codex_cli_rs",
                "cli_version": "0.46.0", "model_provider": "openai", "instructions": filler(rng, 9000)}
        if kind in ("fork", "both"):
            meta["forked_from_id"] = parent.id
        if kind in ("spawn", "both"):
            meta["source"] = {"subagent": {"thread_spawn": {"parent_thread_id": parent.id, "depth": 1}}}
        self.header = line(start_ms, "session_meta", meta)

    def replay(self, rng):
        """The parent's lines up to one of its token counts (or all of them) as the child's first lines."""
        parent = self.parent
        cut = len(parent.items)
        if rng.random() < 0.5:
            counts = [k for k, item in enumerate(parent.items) if "token_count" in item[0]]
            if counts:
                cut = rng.choice(counts) + 1
        restamp = rng.random() < 0.5
        if rng.random() < 0.5:
            self.items.append((parent.header, self.start_ms, None))
        for k, (text, ms, call) in enumerate(parent.items[:cut]):
            if restamp:
                ms = self.start_ms + k
                record = json.loads(text)
                record["timestamp"] = iso(ms)
                text = json.dumps(record, separators=(",", ":")) + "\n"
            self.items.append((text, ms, call))
            if "token_count" in text:
                info = json.loads(text)["payload"]["info"]
                self.total = info["total_token_usage"]["input_tokens"]
                self.last = info["last_token_usage"]["input_tokens"]

    def own_turns(self, rng, target_bytes):
        ms = max((item[1] for item in self.items), default=self.start_ms)
        written = 0
        first = True
        number = 0
        while written < target_bytes:
            # The first own event may share the second in which the child was created.
            ms += 200 if first else 500 + rng.randrange(30000)
            kind = rng.randrange(100)
            call = None
            if kind < 5:
                text = line(ms, "turn_context", {"cwd": self.cwd, "model": "gpt-5-codex", "effort": "medium"})
            elif kind < 55:
                text = line(ms, "response_item", {"type": "function_call_output", "call_id": "call_" + self.id[:8],
                                                  "output": filler(rng, int(300 * (60 ** rng.random())))})
            elif kind < 70:
                text = line(ms, "response_item", {"type": "message", "role": "assistant",
                                                  "content": [{"type": "output_text",
                                                               "text": filler(rng, 100 + rng.randrange(3000))}]})
            else:
                first = False
                if self.total == 0 or rng.randrange(5) != 0:  # else the previous total again
                    self.last = 1000 + rng.randrange(30000)
                    self.total += self.last
                    number += 1
                    call = (self.id, number, self.last)
                text = token_count(ms, self.total, self.last)
            self.items.append((text, ms, call))
            written += len(text)

    def path(self, home):
        when = datetime.fromtimestamp(self.start_ms / 1000, tz=timezone.utc)
        return os.path.join(home, ".codex", "sessions", when.strftime("%Y/%m/%d"),
                            "rollout-" + when.strftime("%Y-%m-%dT%H-%M-%S") + "-" + self.id + ".jsonl")

    def write(self, home):
        path = self.path(home)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(self.header)
            for item in self.items:
                out.write(item[0])
        return len(self.header) + sum(len(item[0]) for item in self.items)


def one_parent(home, megabytes, rng):
    """One parent of `megabytes` and one child forked after its tenth turn, with one turn of its own."""
    parent = Rollout(rng, EPOCH_MS, "/Users/dev/src/big")
    parent.own_turns(rng, megabytes * 1_000_000)
    child = Rollout(rng, max(i[1] for i in parent.items) + 1000, "/Users/dev/src/big", parent, "fork")
    tenth = [k for k, item in enumerate(parent.items) if "token_count" in item[0]][9]
    parent_items, parent.items = parent.items, parent.items[:tenth + 1]
    child.replay(rng)
    parent.items = parent_items
    while not any(call and call[0] == child.id for _, _, call in child.items):
        child.own_turns(rng, 1)
    print(json.dumps({"parent": parent.path(home), "parent_bytes": parent.write(home),
                      "child": child.path(home), "child_bytes": child.write(home)}))


def main():
    home, megabytes = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] != "one-parent" else 20261216)
    if sys.argv[-1] == "one-parent":
        return one_parent(home, megabytes, rng)
    target = megabytes * 1_000_000
    files = written = token_counts = 0
    calls = {}  # every model call that some file on disk still reports, once
    sibling_copies = sibling_input = 0
    while written < target:
        start = EPOCH_MS + rng.randrange(300 * 86400 * 1000)
        cwd = f"/Users/dev/src/project-{rng.randrange(40)}"
        root = Rollout(rng, start, cwd)
        root.own_turns(rng, int(ROOT_BYTES * (0.2 + 1.6 * rng.random())))
        family = [root]
        if rng.random() < 0.5:
            for _ in range(1 + rng.randrange(3)):
                parent = family[rng.randrange(len(family))] if rng.random() < 0.2 else root
                child = Rollout(rng, max(i[1] for i in parent.items) + 1000 + rng.randrange(3_600_000),
                                cwd, parent, rng.choice(["fork", "spawn", "both"]))
                child.replay(rng)
                child.own_turns(rng, int(ROOT_BYTES * 0.3 * rng.random()))
                family.append(child)
        root_missing = len(family) > 1 and rng.random() < 0.05
        if root_missing:
            # Each child of the missing root holds its own copy of the root's calls; siblings' copies overlap.
            copies = [call for rollout in family if rollout.parent is root
                      for _, _, call in rollout.items if call is not None and call[0] == root.id]
            sibling_copies += len(copies) - len(set(copies))
            sibling_input += sum(c[2] for c in copies) - sum(c[2] for c in set(copies))
        for rollout in family:
            if rollout is root and root_missing:
                continue
            written += rollout.write(home)
            files += 1
            for text, _, call in rollout.items:
                token_counts += "token_count" in text
                if call is not None:
                    calls[call[:2]] = call[2]
    print(json.dumps({"files": files, "bytes": written, "token_count_lines": token_counts, "calls": len(calls),
                      "input": sum(calls.values()), "sibling_copies": sibling_copies,
                      "sibling_copies_input": sibling_input}))


if __name__ == "__main__":
    main()
