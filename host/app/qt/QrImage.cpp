/*
 * Encodes the text's bytes with libqrencode at level M, then paints a white RGB32 image in which
 * each dark module becomes a scale × scale black block, shifted by the quiet zone.
 */
#include "host/app/qt/QrImage.h"

#include <qrencode.h>

#include <memory>

namespace zelto {

QImage qrImage(const std::string& text, int scale) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || scale <= 0)
        return {};
    constexpr int kQuietZone = 4;
    // For example, a 25-module code at scale 10 gives 33 modules across, so the image is 330 × 330
    // pixels.
    const int modules = code->width + 2 * kQuietZone;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // libqrencode marks a dark module by bit 0 of its byte; the other bits are ignored
            // here.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine((y + kQuietZone) * scale + dy));
                for (int dx = 0; dx < scale; ++dx)
                    line[(x + kQuietZone) * scale + dx] = qRgb(0, 0, 0);
            }
        }
    }
    return image;
}

} // namespace zelto
