#pragma once
// The QR code of a text (its UTF-8 bytes, error correction level M), each module drawn as 10 × 10
// pixels with the standard four-module quiet zone, so a camera finds it on any background.
#include <QImage>
#include <string>

namespace zelto {

// A null image when the text cannot be encoded (too long for any QR version).
QImage qrImage(const std::string& text, int scale = 10);

} // namespace zelto
