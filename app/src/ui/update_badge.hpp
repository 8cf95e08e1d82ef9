#pragma once

#include <QImage>

namespace veloxa::app {

// A copy of `image` with the update dot: an orange disc with a thin white ring in the bottom right corner.
QImage badgedForUpdate(const QImage& image);

// The status image to show for a resting frame: with the dot when an update is known.
inline QImage menuBarImage(const QImage& image, bool updateKnown)
{
    return updateKnown ? badgedForUpdate(image) : image;
}

} // namespace veloxa::app
