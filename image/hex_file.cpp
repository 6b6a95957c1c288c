/*
 * Decodes the text of a HEX file into a FirmwareImage, one record per line. Each line has its
 * start, length, digits and checksum checked before its type is looked at, so a damaged record
 * never places a byte. Data records go through ImageBuilder::Put at an address made from the last
 * 02 or 04 record and the record's own offset. The end-of-file record calls Finish, which
 * completes the image. The first failure ends the decoding with its message in image.error.
 */
#include "image/readers.h"

#include <array>
#include <string>

#include "image/image_builder.h"
#include "image/record_lines.h"

namespace vantor::image_detail {

FirmwareImage DecodeHex(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Hex;
    ImageBuilder builder(base, "line");
    Lines lines(file, SkipLeadIn(file));
    const std::uint8_t* text;
    std::size_t length;
    std::uint64_t upper = 0;  // from the last 02 or 04 record
    // Byte count, two address bytes, type, up to 255 data bytes and the checksum: the largest
    // one-byte count still fits.
    std::array<std::uint8_t, 5 + 255> record;
    const auto fail = [&](const std::string& why) {
        image.error = "line " + std::to_string(lines.Number()) + ": " + why;
        return image;
    };
    while (lines.Next(text, length)) {
        if (length == 0) {
            return fail("an empty line; every line of a HEX file is a record");
        }
        if (text[0] != ':') {
            return fail("not a HEX record (it does not start with ':')");
        }
        if (length < 3) {
            return fail("the record is too short");
        }
        // Only the byte count is decoded here, because it decides how long the line must be. text
        // + 1 is column 2, after the colon.
        if (!DecodePairs(text + 1, 2, 2, record.data(), lines.Number(), image.error)) {
            return image;
        }
        const std::size_t count = record[0];
        // 11 is the colon plus ten digits for count, address, type and checksum. A count of 0x10
        // needs 11 + 32 = 43 characters. Passing this test also keeps the full decode below within
        // record.
        if (length != 11 + 2 * count) {
            // A stray character or an odd digit is reported first, as it explains a wrong length
            // better than the count does.
            if (!CheckDigits(text, length, 1, lines.Number(), image.error)) {
                return image;
            }
            const std::size_t held = (length - 1) / 2;
            return fail("the byte count says " + std::to_string(count) +
                        " data bytes, but the record holds " +
                        (held >= 5 ? std::to_string(held - 5) : std::string("none")) +
                        (held >= 5 ? "" : " and is too short"));
        }
        if (!DecodePairs(text + 1, length - 1, 2, record.data(), lines.Number(), image.error)) {
            return image;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < count + 4; ++i) {
            sum += record[i];
        }
        // The checksum brings the sum of all bytes to 0 modulo 256. For :00000001FF the sum is 1
        // and 0x100 - 1 = 0xFF; a sum ending in 00 gives 0x100, which the cast cuts to 0.
        const auto expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        if (record[count + 4] != expected) {
            return fail("wrong checksum " + Hex(record[count + 4], 2) +
                        " (the record's bytes give " + Hex(expected, 2) + ")");
        }
        const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        const auto needs = [&](std::size_t bytes, const char* what) {
            if (count == bytes) {
                return true;
            }
            image.error = "line " + std::to_string(lines.Number()) + ": " + what + " record has " +
                          std::to_string(bytes) + " data bytes, not " + std::to_string(count);
            return false;
        };
        switch (type) {
            case 0x00:
                if (!builder.Put(upper + offset, data, count, lines.Number(), image.error)) {
                    return image;
                }
                break;
            case 0x01:
                if (!needs(0, "an end-of-file")) {
                    return image;
                }
                if (!OnlyLineEndsAfter(lines, image.error)) {
                    return image;
                }
                // The result needs no test: with no data given, Finish has already put its message
                // in image.error.
                builder.Finish(image);
                return image;
            case 0x02:
                if (!needs(2, "an extended segment address")) {
                    return image;
                }
                // Replaces upper rather than adding to it: 0x1000 gives 0x10000.
                upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (!needs(2, "an extended linear address")) {
                    return image;
                }
                // 0x0800 gives 0x08000000, so a data record at offset 0x0100 then lands at
                // 0x08000100.
                upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05:
                // Start addresses: where a CPU would begin, nothing to write.
                if (!needs(4, "a start address")) {
                    return image;
                }
                break;
            default:
                return fail("unknown record type " + Hex(type, 2));
        }
    }
    // Reached only when the lines run out before a 01 record, so a file cut off between two good
    // records still fails.
    image.error = "the file ends at line " + std::to_string(lines.Number()) +
                  " without an end-of-file record (:00000001FF)";
    return image;
}

}  // namespace vantor::image_detail
