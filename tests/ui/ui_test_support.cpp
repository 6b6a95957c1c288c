/*
 * Saves a window's screen pixels as a PNG file with an encoder of its own, and converts dialog
 * template units to pixels. SaveWindowPng repaints the window, copies it from the screen into a
 * 32-bit bitmap and reorders the bytes to RGB. EncodePng then builds the zlib stream and frames it
 * with Chunk, which relies on PutBig32 and Crc32. The image is complete in memory before the file
 * is opened.
 */
#include "tests/ui/ui_test_support.h"

#include <array>
#include <cstdio>

namespace vantor::uitest {

namespace {

// Bytewise CRC-32 from a table built on the first call. Inverting on entry and exit lets an
// earlier result be passed as crc to continue over more data; 0 starts afresh.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The length counts the data alone, while the checksum covers the type and the data. An empty IEND
// thus has length 0 and a checksum over its four letters. type must point to at least four
// characters.
void Chunk(std::vector<std::uint8_t>& png, const char* type,
           const std::vector<std::uint8_t>& data) {
    PutBig32(png, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    PutBig32(png, Crc32(body.data(), body.size()));
}

// RGB rows top to bottom -> PNG, zlib with stored (uncompressed) blocks: no library needed.
std::vector<std::uint8_t> EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
    // Each row takes one filter byte plus three bytes a pixel, so a 2x2 image gives 14 bytes. rgb
    // must hold width * height * 3 bytes.
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        const auto* row = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        raw.insert(raw.end(), row, row + static_cast<std::size_t>(width) * 3);
    }
    std::vector<std::uint8_t> z = {0x78, 0x01};
    std::size_t at = 0;
    do {
        // A stored block has a 16-bit length, so longer data is split: 70000 bytes become blocks
        // of 65535 and 4465, and only the second carries the last flag. The length goes low byte
        // first, followed by its complement.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 over the unpacked bytes, not over the blocks. For bytes 0 and 5, a ends at 6 and b
    // at 7, stored as 00 07 00 06.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(z, (b << 16) | a);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    PutBig32(header, static_cast<std::uint32_t>(width));
    PutBig32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    return png;
}

}  // namespace

RECT DialogUnits(HWND dialog, int x, int y, int cx, int cy) {
    // The dialog manager converts position and size separately, so the right edge is left plus
    // the converted width (which can differ by a pixel from converting x + cx).
    RECT rect{x, y, cx, cy};
    ::MapDialogRect(dialog, &rect);
    return {rect.left, rect.top, rect.left + rect.right, rect.top + rect.bottom};
}

bool SaveWindowPng(HWND window, const std::string& name, bool clientOnly) {
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The pixels come from the screen, so the window gets time to handle its messages before the
    // copy.
    Pump(window, std::chrono::milliseconds(200));
    RECT rect{};
    if (clientOnly) {
        ::GetClientRect(window, &rect);
        ::MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    } else {
        ::GetWindowRect(window, &rect);
    }
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    // The source is the screen at the window's position, so anything lying over the window is
    // copied too.
    const BOOL copied = ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    ::GdiFlush();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    const auto* bgra = static_cast<const std::uint8_t*>(bits);
    // Rows of 32-bit pixels have no padding, so one index runs through the whole image. Blue comes
    // first in the bitmap and red first in the PNG; the fourth byte is dropped.
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        rgb[i * 3] = bgra[i * 4 + 2];
        rgb[i * 3 + 1] = bgra[i * 4 + 1];
        rgb[i * 3 + 2] = bgra[i * 4];
    }
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    // Checked only now so that a failed copy also releases the GDI objects.
    if (!copied) {
        return false;
    }
    const std::string dir = VANTOR_ARTEFACT_DIR;
    ::CreateDirectoryA(dir.c_str(), nullptr);
    const std::string path = dir + "/" + name + ".png";
    const auto png = EncodePng(width, height, rgb);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose comes first so that the file is closed even after a short write, and an error while
    // flushing counts as failure.
    return std::fclose(file) == 0 && ok;
}

}  // namespace vantor::uitest
