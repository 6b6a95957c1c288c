/*
 * Reads a file of S-records into a firmware image, one line at a time. Each record passes checks
 * of its type, byte count, digits and checksum before its data reaches the builder, so a damaged
 * line adds nothing. The first fault ends the loop and returns the image with its error. Finish is
 * called on an end record alone, so a file without one yields an error however good its records
 * were.
 */
#include "image/readers.h"

#include <array>
#include <string>

#include "image/image_builder.h"
#include "image/record_lines.h"

namespace vantor::image_detail {

FirmwareImage DecodeSrec(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Srec;
    ImageBuilder builder(base, "line");
    Lines lines(file, SkipLeadIn(file));
    const std::uint8_t* text;
    std::size_t length;
    std::uint64_t dataRecords = 0;
    // The count byte is at most 255, so a whole record, the count itself plus the bytes it counts,
    // fits in 256.
    std::array<std::uint8_t, 256> record;
    // Sets the error on image itself and returns a copy, so a single return statement both records
    // the reason and ends the decoding.
    const auto fail = [&](const std::string& why) {
        image.error = "line " + std::to_string(lines.Number()) + ": " + why;
        return image;
    };
    // Address bytes of S0..S9; 0 for S4, which has no meaning.
    constexpr std::array<std::size_t, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    while (lines.Next(text, length)) {
        if (length == 0) {
            return fail("an empty line; every line of an S-record file is a record");
        }
        if (text[0] != 'S') {
            return fail("not an S-record (it does not start with 'S')");
        }
        // The length is tested first, so text[1] is not read from a one-character line. S4 stops
        // here, so its 0 in the table is not used as an address width.
        if (length < 2 || text[1] < '0' || text[1] > '9' || text[1] == '4') {
            return fail(length < 2 ? std::string("the record is too short")
                                   : "unknown record type S" + std::string(1, char(text[1])));
        }
        const int type = text[1] - '0';
        if (length < 4) {
            return fail("the record is too short");
        }
        // The count is decoded alone first: the line's length must be checked against it before
        // the rest goes into the fixed buffer.
        if (!DecodePairs(text + 2, 2, 3, record.data(), lines.Number(), image.error)) {
            return image;
        }
        const std::size_t count = record[0];
        const std::size_t addressBytes = kAddressBytes[static_cast<std::size_t>(type)];
        // The 4 is the 'S', the type digit and two count digits; each counted byte adds two more.
        // The count covers address, data and checksum: an S1 record with count 5 is 14 characters
        // long and holds 2 address bytes, 2 data bytes and the checksum.
        if (length != 4 + 2 * count || count < addressBytes + 1) {
            if (!CheckDigits(text, length, 2, lines.Number(), image.error)) {
                return image;
            }
            if (length != 4 + 2 * count) {
                return fail("the byte count says " + std::to_string(count) +
                            " bytes follow, but the record holds " +
                            std::to_string((length - 4) / 2));
            }
            return fail("the byte count " + std::to_string(count) + " leaves no room for an " +
                        std::to_string(addressBytes) + "-byte address and the checksum");
        }
        // Decoded from the count onwards, so record[0] is the count, the address starts at
        // record[1] and the checksum sits at record[count].
        if (!DecodePairs(text + 2, length - 2, 3, record.data(), lines.Number(), image.error)) {
            return image;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += record[i];
        }
        // The checksum is the ones' complement of the low byte of the sum over count, address and
        // data. For S9030000FC the sum is 3, and ~3 & 0xFF is FC.
        const auto expected = static_cast<std::uint8_t>(~sum & 0xFF);
        if (record[count] != expected) {
            return fail("wrong checksum " + Hex(record[count], 2) + " (the record's bytes give " +
                        Hex(expected, 2) + ")");
        }
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i) {
            address = address << 8 | record[1 + i];
        }
        const std::uint8_t* data = record.data() + 1 + addressBytes;
        // Can't wrap, as the count was found to be at least addressBytes + 1; at exactly that, the
        // record has no data.
        const std::size_t dataBytes = count - addressBytes - 1;
        switch (type) {
            case 0:  // header: a name, nothing to write
                break;
            case 1:
            case 2:
            case 3:
                ++dataRecords;
                if (!builder.Put(address, data, dataBytes, lines.Number(), image.error)) {
                    return image;
                }
                break;
            // These records carry their count in the address field: S5030003F9 says 3 data
            // records. It is compared with the total since the start of the file.
            case 5:
            case 6:
                if (address != dataRecords) {
                    return fail("the record count says " + std::to_string(address) +
                                " data records, but " + std::to_string(dataRecords) +
                                " come before it");
                }
                break;
            default:  // 7, 8, 9: the end, with a start address to ignore
                if (!OnlyLineEndsAfter(lines, image.error)) {
                    return image;
                }
                builder.Finish(image);
                return image;
        }
    }
    image.error = "the file ends at line " + std::to_string(lines.Number()) +
                  " without an end record (S7, S8 or S9)";
    return image;
}

}  // namespace vantor::image_detail
