#pragma once

// The maps a transcript reader carries from pass to pass, as the ingest loop keeps them, and a pass over
// them whose read positions are applied as a stored pass's are. A fixture derives from it and keeps the
// home and the environment the reader sees.
#include "ingest/transcript_reader.hpp"
#include "model/reader_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace veloxa::test {

class ReaderPasses : public ::testing::Test {
protected:
    explicit ReaderPasses(std::uint64_t write_ago_ms = 0) : write_ago_(write_ago_ms) {}

    ingest::ScanOutput pass()
    {
        ingest::ScanOutput out = ingest::scan_jsonl_sources({offsets_, meta_, seen_, roots_}, write_ago_);
        ingest::apply_offsets(offsets_, out);
        return out;
    }

    model::OffsetMap offsets_;
    model::CarriedMetaMap meta_;
    model::SeenIds seen_;
    std::atomic<std::uint64_t> write_ago_;
    model::ProjectRoots roots_;
};

} // namespace veloxa::test
