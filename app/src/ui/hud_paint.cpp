// Painting helpers of the HUD's views. The shadow and halo of the drawings are offscreen layers whose
// alpha is tinted and blurred, the stand-in for the platform's shadow blur; text at fractional sizes is
// drawn from a large reference font scaled down, so measurements do not depend on a device's dots per inch.

#include "ui/hud_paint.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace veloxa::app {

// Provides the painting primitives the HUD's views share: a y-up coordinate flip, a separable box
// blur, a tinted shadow built on that blur, and text scaled from one fixed reference size.
// shadowOf hands its tinted layer to blurred, which splits the pixels into four float planes, runs
// boxPass over each plane three times in both directions and packs the result back. ScaledFont
// keeps one reference font made by hudFont and derives every measurement and drawing from it by a
// single factor, so measure and draw agree at any fractional size.
void flipToYUp(QPainter& painter, double height)
{
    // Translating before scaling maps y = 0 to the bottom edge and y = height to the top; the
    // other order would flip about the top and place drawings above the device.
    painter.translate(0, height);
    painter.scale(1, -1);
}

namespace {

// One horizontal or vertical box pass over premultiplied ARGB, radius r pixels.
void boxPass(std::vector<float>& channel, int width, int height, int r, bool horizontal)
{
    // Results go to a separate buffer because the running sum still reads unblurred values of the
    // line.
    std::vector<float> out(channel.size());
    int length = horizontal ? width : height;
    int lines = horizontal ? height : width;
    // Every output divides by the full window width, even at the edges where fewer pixels lie
    // inside, so the image fades at its borders as if padded with zeros.
    float norm = 1.0f / static_cast<float>(2 * r + 1);
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> float& {
            std::size_t index = horizontal ? static_cast<std::size_t>(line) * width + i
                                           : static_cast<std::size_t>(i) * width + line;
            return channel[index];
        };
        auto put = [&](int i, float v) {
            std::size_t index = horizontal ? static_cast<std::size_t>(line) * width + i
                                           : static_cast<std::size_t>(i) * width + line;
            out[index] = v;
        };
        float sum = 0;
        for (int i = -r; i <= r; ++i) {
            if (i >= 0 && i < length)
                sum += at(i);
        }
        // After writing position i the window slides one step: i - r leaves and i + r + 1 enters,
        // so a line costs the same for any r. Example: r = 1 over 3 6 9 gives sums 9, 18, 15 and
        // outputs 3, 6, 5.
        for (int i = 0; i < length; ++i) {
            put(i, sum * norm);
            int leaving = i - r;
            int entering = i + r + 1;
            if (leaving >= 0)
                sum -= at(leaving);
            if (entering < length)
                sum += at(entering);
        }
    }
    // The swap leaves the blurred values in channel for the next pass.
    channel.swap(out);
}

} // namespace

QImage blurred(const QImage& image, double radiusPixels)
{
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (radiusPixels < 0.5 || source.isNull())
        return source;
    // Three box passes of width w approximate a Gaussian of sigma = radius / 2.
    double sigma = radiusPixels / 2;
    // The result is at least 1. Example: radiusPixels 6 gives sigma 3, sqrt(37) ≈ 6.08, (6.08 - 1)
    // / 2 ≈ 2.54, so r = 3 and each pass spans 7 pixels.
    int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    int width = source.width();
    int height = source.height();
    // One float plane per component, in alpha, red, green, blue order, so rounding happens only
    // once at the end.
    std::vector<std::vector<float>> channels(4, std::vector<float>(static_cast<std::size_t>(width) * height));
    for (int y = 0; y < height; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * width + x;
            channels[0][i] = static_cast<float>(qAlpha(row[x]));
            channels[1][i] = static_cast<float>(qRed(row[x]));
            channels[2][i] = static_cast<float>(qGreen(row[x]));
            channels[3][i] = static_cast<float>(qBlue(row[x]));
        }
    }
    for (auto& channel : channels) {
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(channel, width, height, r, true);
            boxPass(channel, width, height, r, false);
        }
    }
    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    // The result keeps the input's device pixel ratio, so it draws at the same logical size.
    result.setDevicePixelRatio(image.devicePixelRatio());
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * width + x;
            auto clampByte = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
            int a = clampByte(channels[0][i]);
            // Each colour is capped at the alpha so the output stays valid premultiplied data,
            // where no component may exceed alpha.
            row[x] = qRgba(std::min(clampByte(channels[1][i]), a), std::min(clampByte(channels[2][i]), a),
                           std::min(clampByte(channels[3][i]), a), a);
        }
    }
    return result;
}

QImage shadowOf(const QImage& layer, const QColor& colour, double blurPixels)
{
    QImage tinted = layer.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&tinted);
        // SourceIn keeps the layer's alpha and replaces its colour, so only the shape survives,
        // filled with colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The painter works in logical units on a high-DPI image, so the fill takes the
        // device-independent size.
        painter.fillRect(QRectF(QPointF(0, 0), tinted.deviceIndependentSize()), colour);
    }
    return blurred(tinted, blurPixels);
}

namespace {
// Every ScaledFont metric is taken at this size and multiplied by pixelSize / kReferencePixels.
constexpr int kReferencePixels = 200;
}

QFont hudFont(double pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Rounds to whole pixels, at least 1; 12.5 becomes 13, which is the rounding ScaledFont
    // avoids.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(weight);
    return font;
}

ScaledFont::ScaledFont(QFont::Weight weight) : reference_(hudFont(kReferencePixels, weight))
{
    // Hinting is off so glyph shapes and advances at the reference size scale linearly.
    reference_.setHintingPreference(QFont::PreferNoHinting);
}

QSizeF ScaledFont::measure(const QString& text, double pixelSize) const
{
    QFontMetricsF metrics(reference_);
    // Example: at 12.5 px the scale is 0.0625, so an advance of 1600 measures 100.
    double scale = pixelSize / kReferencePixels;
    return {metrics.horizontalAdvance(text) * scale, metrics.height() * scale};
}

void ScaledFont::draw(QPainter& painter, const QString& text, double pixelSize, QPointF topLeft) const
{
    QFontMetricsF metrics(reference_);
    double scale = pixelSize / kReferencePixels;
    painter.save();
    painter.translate(topLeft);
    painter.scale(scale, scale);
    painter.setFont(reference_);
    // The baseline sits one ascent below the origin, so topLeft marks the top of the box whose
    // height measure reports.
    painter.drawText(QPointF(0, metrics.ascent()), text);
    painter.restore();
}

} // namespace veloxa::app
