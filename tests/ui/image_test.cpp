// Browse and Upgrade on the real main dialog over a simulated loader, with real files in a
// temporary folder. Run with TZ=Asia/Kolkata (the ctest entry sets it): the Upgrade Version box
// shows local time, and a half-hour offset shows a UTC/local mix-up.

#include <gtest/gtest.h>

#include <windows.h>
#include <commdlg.h>
#include <dbt.h>

#include <optional>
#include <vector>

#include "tests/support/firmware_writers.h"
#include "tests/support/open_dialog_driver.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/ui_test_support.h"

// Last: it defines `interface` as a macro, which our headers use as a name.
#include <shlobj.h>

namespace vantor::uitest {
namespace {

using testing::SetModified;
using testing::TempFolder;
using testing::UtcFileTime;

constexpr auto kJobLimit = std::chrono::seconds(20);

// An image with erased gaps: blocks 2, 3 and 8 all 0xFF, a short last block.
std::vector<std::uint8_t> ImageWithGaps(std::size_t length = 60 * 12 + 25, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> image(length);
    for (std::size_t i = 0; i < length; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    for (std::size_t block : {2, 3, 8}) {
        for (std::size_t i = block * 60; i < std::min(length, block * 60 + 60); ++i) {
            image[i] = 0xFF;
        }
    }
    return image;
}

// The title as the platform's file-title service gives it (with or without the extension).
std::wstring ShellTitle(const std::wstring& path) {
    wchar_t title[256] = {};
    ::GetFileTitleW(path.c_str(), title, 256);
    return title;
}

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.Open());
        rig.dialog->m_chooseImage = [this](CVantorDlg&) { return choice; };
        ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    }

    // The command the button sends; reaches the handler even while the button is disabled, as a
    // press in the moment before a handler disables it would.
    void Press(int id) {
        ::SendMessageW(rig.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(rig.hwnd, id)));
    }
    // Files dropped from Explorer: an HDROP as the shell builds it, which the dialog frees.
    void Drop(const std::vector<std::wstring>& paths) {
        std::wstring list;
        for (const auto& path : paths) {
            list += path;
            list += L'\0';
        }
        list += L'\0';
        const SIZE_T bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
        HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
        ASSERT_NE(memory, nullptr);
        auto* header = static_cast<DROPFILES*>(::GlobalLock(memory));
        header->pFiles = sizeof(DROPFILES);
        header->fWide = TRUE;
        std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t*>(header + 1));
        ::GlobalUnlock(memory);
        ::SendMessageW(rig.hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
    }
    void Browse(const std::optional<std::wstring>& path) {
        choice = path;
        Press(IDC_BROWSE);
    }
    std::wstring Status() { return ItemText(rig.hwnd, IDC_STATUS); }
    std::wstring Box() { return ItemText(rig.hwnd, IDC_UPGRADE_VERSION); }
    bool JobEnded() {
        return PumpUntil(
            rig.hwnd, [&] { return !rig.Flags().running && Status() == L"Finished"; }, kJobLimit);
    }
    std::vector<std::uint8_t> Flash(std::size_t length) { return rig.loader->Flash(0, length); }
    std::uint64_t Writes() { return rig.loader->CommandCount(CMD_WRITE_BLOCK); }

    // A press that must start nothing: no flag, no report, and the file's failure on show.
    void ExpectRefused(const wchar_t* status) {
        EXPECT_EQ(Status(), status);
        EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
        EXPECT_FALSE(rig.Flags().running);
        Pump(rig.hwnd, std::chrono::milliseconds(50));
        EXPECT_EQ(Writes(), 0u);
        EXPECT_EQ(rig.loader->Burns(), 0u);
        EXPECT_EQ(Status(), status) << "no state message may follow";
    }

    DialogRig rig;
    TempFolder folder;
    std::optional<std::wstring> choice;
};

TEST_F(ImageTest, EndToEndThroughTheRealFileDialog) {
    const auto image = ImageWithGaps();
    const std::wstring path = folder.Write(L"firmware.rom", image);
    rig.dialog->m_chooseImage = nullptr;  // the real open-file dialog
    HWND dialogOwner = nullptr;
    BOOL ownerEnabled = TRUE;
    std::wstring typeText;
    std::vector<std::wstring> types;
    {
        testing::OpenDialogDriver driver([&](HWND found) {
            dialogOwner = ::GetWindow(found, GW_OWNER);
            ownerEnabled = ::IsWindowEnabled(rig.hwnd);
            typeText = testing::FileTypeText(found);
            const HWND combo = ::GetDlgItem(found, testing::kFileTypeCombo);
            const LRESULT count = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < count; ++i) {
                wchar_t text[256] = {};
                if (::SendMessageW(combo, CB_GETLBTEXTLEN, i, 0) < 256) {
                    ::SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
                }
                types.push_back(text);
            }
            testing::ChooseFile(found, path);
        });
        Press(IDC_BROWSE);
        driver.Join();
        ASSERT_TRUE(driver.Found());
    }
    EXPECT_EQ(dialogOwner, rig.hwnd);
    EXPECT_FALSE(ownerEnabled) << "the main dialog must be disabled while the file dialog is open";
    EXPECT_EQ(typeText, L"Ostrel rom file (.rom)");
    EXPECT_EQ(types, (std::vector<std::wstring>{
                         L"Ostrel rom file (.rom)",
                         L"Firmware files (.rom .hex .ihex .srec .s19 .s28 .s37 .elf)"}));
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_EQ(Box().rfind(ShellTitle(path) + L" ", 0), 0u) << Narrow(Box());
    EXPECT_EQ(rig.loader->Sends(), 1u) << "Browse reads no content and sends nothing";

    Press(IDC_UPGRADE);
    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(image.size()), image);
    EXPECT_EQ(rig.loader->Flash(image.size(), 60), std::vector<std::uint8_t>(60, 0xFF));
    EXPECT_EQ(Writes(), 13u - 3u) << "erased blocks are left out";
    EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), static_cast<std::int32_t>(image.size()));
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_BROWSE));
}

TEST_F(ImageTest, UpgradeVersionBoxShowsTitleAndLocalModificationTime) {
    TIME_ZONE_INFORMATION zone{};
    ::GetTimeZoneInformation(&zone);
    ASSERT_EQ(zone.Bias, -330) << "run with TZ=Asia/Kolkata (the ctest entry sets it)";
    struct Case {
        const char* name;
        FILETIME utc;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {"early morning, next day", UtcFileTime(2024, 3, 4, 20, 35, 7), L" 20240305 020507"},
        {"evening", UtcFileTime(2021, 10, 9, 13, 0, 59), L" 20211009 183059"},
    };
    const std::wstring path = folder.Write(L"dated image.rom", {1, 2, 3, 4});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetModified(path, c.utc));
        Browse(path);
        EXPECT_EQ(Box(), ShellTitle(path) + c.shown);
        EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    }
}

TEST_F(ImageTest, FileHeldOpenByAnotherProgramIsRefusedAndTheBoxKeepsThePreviousFile) {
    const auto first = ImageWithGaps(200, 1);
    const auto second = ImageWithGaps(300, 2);
    const std::wstring a = folder.Write(L"a.rom", first);
    const std::wstring b = folder.Write(L"b.rom", second);
    Browse(a);
    const std::wstring shown = Box();
    ASSERT_FALSE(shown.empty());

    HANDLE other = ::CreateFileW(b.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    Browse(b);
    ::CloseHandle(other);
    EXPECT_EQ(Status(), L"File open failed.");
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_EQ(Box(), shown);
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), 200);

    // The path is the new choice all the same: an Upgrade once the file is free loads it.
    Press(IDC_UPGRADE);
    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(second.size()), second);
}

TEST_F(ImageTest, UpgradeBeforeAnyBrowseStartsNoJob) {
    ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE)) << "enabled by the template while connected";
    Press(IDC_UPGRADE);
    ExpectRefused(L"File open failed.");
    EXPECT_EQ(Peer::Image(*rig.dialog), nullptr);
}

TEST_F(ImageTest, FileDeletedBetweenBrowseAndUpgradeStartsNoJob) {
    const std::wstring path = folder.Write(L"gone.rom", ImageWithGaps());
    Browse(path);
    ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    ASSERT_TRUE(::DeleteFileW(path.c_str()));
    Press(IDC_UPGRADE);
    ExpectRefused(L"File open failed.");
}

TEST_F(ImageTest, FileRewrittenAfterBrowseIsLoadedAsItIsNow) {
    const std::wstring path = folder.Write(L"changing.rom", ImageWithGaps(120, 3));
    Browse(path);
    const auto now = ImageWithGaps(60 * 7 + 1, 9);
    folder.Write(L"changing.rom", now);
    Press(IDC_UPGRADE);
    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(now.size()), now);
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), static_cast<std::int32_t>(now.size()));
}

TEST_F(ImageTest, CancellingTheFileDialogChangesNothing) {
    const auto image = ImageWithGaps(180, 4);
    const std::wstring path = folder.Write(L"kept.rom", image);
    Browse(path);
    const std::wstring box = Box();
    const std::wstring status = Status();
    Browse(std::nullopt);
    EXPECT_EQ(Box(), box);
    EXPECT_EQ(Status(), status);
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), 180);

    // After a refused choice, a cancel leaves Upgrade disabled.
    HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    Browse(path);
    ::CloseHandle(other);
    Browse(std::nullopt);
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_EQ(Status(), L"File open failed.");

    // And the path is still the chosen one.
    Press(IDC_UPGRADE);
    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(image.size()), image);
}

TEST_F(ImageTest, WhileAJobRunsItsImageAndLengthStayAndDropsAreIgnored) {
    const auto image = ImageWithGaps(60 * 120, 5);
    const std::wstring first = folder.Write(L"running.rom", image);
    const std::wstring second = folder.Write(L"other.rom", ImageWithGaps(90, 6));
    rig.loader->SetLatency(std::chrono::milliseconds(4));
    Browse(first);
    Press(IDC_UPGRADE);
    ASSERT_TRUE(rig.Flags().running);
    const std::uint8_t* buffer = Peer::Image(*rig.dialog).get();

    // Browse is disabled meanwhile: a drop, of one file or of two, changes nothing.
    const std::wstring box = Box();
    for (const auto& dropped :
         {std::vector<std::wstring>{second}, std::vector<std::wstring>{second, first}}) {
        Drop(dropped);
        EXPECT_EQ(Box(), box);
        EXPECT_NE(Status(), L"Drop one file only.");
    }

    // Browse may choose the next file meanwhile; the job keeps its length.
    Browse(second);
    EXPECT_EQ(Box().rfind(ShellTitle(second) + L" ", 0), 0u);
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), static_cast<std::int32_t>(image.size()));
    // Upgrade does nothing until the job has ended.
    Press(IDC_UPGRADE);
    EXPECT_EQ(Peer::Image(*rig.dialog).get(), buffer);
    EXPECT_EQ(Peer::ImageLength(*rig.dialog), static_cast<std::int32_t>(image.size()));
    EXPECT_TRUE(PumpUntil(rig.hwnd, [&] { return Status() == L"Downloading..."; }));
    EXPECT_EQ(Progress(rig.hwnd).high, static_cast<int>(image.size()));

    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(image.size()), image);
    EXPECT_EQ(rig.loader->Burns(), 1u) << "one job only";
}

TEST_F(ImageTest, DeviceRemovedWhileChoosingStillEnablesUpgradeAndTheJobEndsIdle) {
    const std::wstring path = folder.Write(L"late.rom", ImageWithGaps());
    rig.dialog->m_chooseImage = [&](CVantorDlg&) {
        rig.loader->Unplug();
        rig.DeviceChange(DBT_DEVNODES_CHANGED);
        return std::optional<std::wstring>(path);
    };
    Press(IDC_BROWSE);
    EXPECT_EQ(Status(), L"Not Connected!");
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE)) << "a successful choice enables Upgrade";

    Press(IDC_UPGRADE);
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    // Aborted while not connected: no note, and the job's last word is STATE_IDLE.
    EXPECT_TRUE(PumpUntil(
        rig.hwnd, [&] { return !rig.Flags().running && Status() == L"Idle"; }, kJobLimit))
        << Narrow(Status());
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_EQ(rig.loader->Burns(), 0u);
}

TEST_F(ImageTest, ImageLongerThanTheDeviceAddressSpaceIsRefused) {
    struct Case {
        const wchar_t* name;
        LONGLONG length;  // a file of zero bytes: data everywhere
        const wchar_t* status;
    };
    const Case cases[] = {
        {L"huge.rom", 16 * 1024 * 1024 + 1, L"Image too large (max 16 MiB)."},
        {L"full.rom", 16 * 1024 * 1024, L"Image too large (last block passes 16 MiB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring path = folder.File(c.name);
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end{};
        end.QuadPart = c.length;
        ASSERT_TRUE(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(file));
        ::CloseHandle(file);
        Browse(path);
        ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
        Press(IDC_UPGRADE);
        ExpectRefused(c.status);
        EXPECT_EQ(Peer::Image(*rig.dialog), nullptr);
    }
}

TEST_F(ImageTest, FileShorterThanItsLengthIsRefused) {
    // Linux sysfs files, seen through Wine's Z: drive, report a length of a page but hold a few
    // bytes: a real file whose read yields less than its length.
    const std::wstring path = L"Z:\\sys\\devices\\system\\cpu\\online";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        data.nFileSizeLow < 64) {
        GTEST_SKIP() << "no sysfs file with a padded length here";
    }
    Browse(path);
    ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE)) << Narrow(Status());
    Press(IDC_UPGRADE);
    ExpectRefused(L"File read failed.");
    EXPECT_EQ(Peer::Image(*rig.dialog), nullptr) << "no half-read image is kept";
}

// Two pieces with erased blocks between them; the same layout for every seed, so that a later
// image's gaps stay erased in the loader.
std::vector<testing::FilePiece> FirmwarePieces(std::uint8_t seed) {
    return {{0, ImageWithGaps(200, seed)}, {60 * 9 + 7, ImageWithGaps(75, seed + 1)}};
}

TEST_F(ImageTest, FirmwareFilesAreFlashedDecodedNeverAsText) {
    struct Case {
        const wchar_t* name;
        std::uint8_t seed;
        std::vector<std::uint8_t> (*write)(const std::vector<testing::FilePiece>&);
    };
    const Case cases[] = {
        {L"firmware.hex", 11,
         [](const auto& p) { return testing::TextBytes(testing::HexText(p)); }},
        {L"firmware.s19", 21,
         [](const auto& p) { return testing::TextBytes(testing::SrecText(p)); }},
        // As a Windows editor saves it: a byte-order mark and a blank line first.
        {L"edited.hex", 15,
         [](const auto& p) {
             return testing::TextBytes("\xEF\xBB\xBF\r\n" + testing::HexText(p));
         }},
        {L"firmware.elf", 31,
         [](const auto& p) {
             std::vector<testing::ElfSegment> segments;
             for (const auto& piece : p) {
                 segments.push_back({1, piece.address, piece.bytes});
             }
             return testing::ElfFile(false, true, segments);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const auto pieces = FirmwarePieces(c.seed);
        const auto raw = testing::RawImageOf(pieces);
        const auto file = c.write(pieces);
        Browse(folder.Write(c.name, file));
        ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
        Press(IDC_UPGRADE);
        ASSERT_TRUE(JobEnded()) << Narrow(Status());
        EXPECT_EQ(Flash(raw.size()), raw);
        EXPECT_NE(Flash(8), std::vector<std::uint8_t>(file.begin(), file.begin() + 8));
        EXPECT_EQ(Peer::ImageLength(*rig.dialog), static_cast<std::int32_t>(raw.size()));
    }
}

TEST_F(ImageTest, MalformedFirmwareFilesAreRefusedWithTheirReason) {
    std::string badChecksum = testing::HexText(FirmwarePieces(3));
    char& digit = badChecksum[badChecksum.find('\n') - 1];
    digit = digit == '0' ? '1' : '0';  // still a hex digit, no longer the sum
    const std::string checksum = badChecksum.substr(badChecksum.find('\n') - 2, 2);
    auto beyond = FirmwarePieces(3);
    beyond[0].address += 0x08000000;
    beyond[1].address += 0x08000000;
    const auto elf = testing::ElfFile(true, false, {{1, 0, ImageWithGaps(300, 4)}});
    // The first program header's p_paddr (bytes 88..95) and p_memsz (104..111), little endian.
    auto wrapping = elf;
    for (std::size_t i = 0; i < 8; ++i) {
        wrapping[88 + i] = static_cast<std::uint8_t>(0xFFFFFFFFFFFFFFF0ull >> (8 * i));
    }
    auto fileOverMemory = elf;
    fileOverMemory[104] = 0x2B;
    fileOverMemory[105] = 0x01;
    struct Case {
        const wchar_t* name;
        std::vector<std::uint8_t> content;
        std::wstring status;
    };
    const Case cases[] = {
        {L"checksum.hex", testing::TextBytes(badChecksum),
         L"Intel HEX file refused: line 1: wrong checksum 0x" +
             std::wstring(checksum.begin(), checksum.end())},
        {L"flash.hex", testing::TextBytes(testing::HexText(beyond)),
         L"Intel HEX file refused: line 2: data at 0x08000000 lies past the loader's 16 MiB "
         L"address space."},
        {L"cut.elf", std::vector<std::uint8_t>(elf.begin(), elf.end() - 1),
         L"ELF file refused: segment 0: truncated: its bytes (p_offset 0x78, p_filesz 0x12C) run "
         L"past the end of the file (419 bytes)."},
        // Its end wraps past 2^64: refused, never placed at the start of the image.
        {L"wrap.elf", wrapping,
         L"ELF file refused: segment 0: data at 0xFFFFFFFFFFFFFFF0 lies past the loader's 16 MiB "
         L"address space."},
        {L"memsz.elf", fileOverMemory,
         L"ELF file refused: segment 0: p_filesz 0x12C is larger than p_memsz 0x12B."},
        // A name that promises HEX and content that is not: never flashed as its bytes.
        {L"text.hex", ImageWithGaps(300, 5),
         L"Intel HEX file refused: its name says Intel HEX, but its content is not Intel HEX."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        Browse(folder.Write(c.name, c.content));
        ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE)) << "Browse reads no content";
        Press(IDC_UPGRADE);
        EXPECT_EQ(Status().rfind(c.status, 0), 0u) << Narrow(Status());
        ExpectRefused(Status().c_str());
        EXPECT_EQ(Peer::Image(*rig.dialog), nullptr) << "nothing half-read is kept";
    }
}

TEST_F(ImageTest, DroppedFilesAreFlashedAsIfChosenWithBrowse) {
    // The same layout in both, so that the second's gaps stay erased in the loader.
    const auto rom = testing::RawImageOf(FirmwarePieces(41));
    const auto pieces = FirmwarePieces(51);
    const auto hex = testing::RawImageOf(pieces);
    const struct {
        const wchar_t* name;
        std::vector<std::uint8_t> file;
        std::vector<std::uint8_t> flashed;
    } cases[] = {
        {L"dropped.rom", rom, rom},
        {L"dropped.hex", testing::TextBytes(testing::HexText(pieces)), hex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring path = folder.Write(c.name, c.file);
        Drop({path});
        ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
        EXPECT_EQ(Box().rfind(ShellTitle(path) + L" ", 0), 0u) << Narrow(Box());
        Press(IDC_UPGRADE);
        ASSERT_TRUE(JobEnded()) << Narrow(Status());
        EXPECT_EQ(Flash(c.flashed.size()), c.flashed);
    }
}

TEST_F(ImageTest, RefusedDropsChangeNothingButTheStatusLine) {
    const std::wstring kept = folder.Write(L"kept.rom", ImageWithGaps());
    const std::wstring other = folder.Write(L"other.rom", ImageWithGaps(90, 6));
    const std::wstring sub = folder.Path() + L"\\sub";
    ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));

    // Browse's refusal: Upgrade off until the next good choice.
    for (const std::wstring& bad : {sub, folder.Path() + L"\\missing.rom"}) {
        SCOPED_TRACE(Narrow(bad));
        Browse(kept);
        Drop({bad});
        EXPECT_EQ(Status(), L"File open failed.");
        EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    }

    // Two files at once: the reason, and the previous choice stays.
    Browse(kept);
    const std::wstring box = Box();
    Drop({other, kept});
    EXPECT_EQ(Status(), L"Drop one file only.");
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_EQ(Box(), box);
    Press(IDC_UPGRADE);
    ASSERT_TRUE(JobEnded()) << Narrow(Status());
    EXPECT_EQ(Flash(60 * 12 + 25), ImageWithGaps());
    ::RemoveDirectoryW(sub.c_str());
}

// vantor.exe PATH started before the loader is plugged in: Browse is disabled without one, so the
// file waits and is chosen, with Browse's checks, when the loader appears; only once.
TEST(StartupImage, WaitsForTheLoaderThenIsChosenOnce) {
    TempFolder folder;
    const auto image = ImageWithGaps();
    const std::wstring good = folder.Write(L"startup.rom", image);
    const std::wstring later = folder.Write(L"later.rom", ImageWithGaps(90, 3));
    const struct {
        std::wstring path;
        const wchar_t* status;  // once the loader is plugged in
        bool upgrade;
    } cases[] = {
        {good, L"Ready.", true},
        {folder.Path() + L"\\missing.rom", L"File open failed.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        DialogRig rig;
        rig.loader->Unplug();
        rig.startupImage = c.path;
        ASSERT_TRUE(rig.Open());
        EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Not Connected!");
        EXPECT_EQ(ItemText(rig.hwnd, IDC_UPGRADE_VERSION), L"");
        EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));

        rig.loader->Replug();
        rig.DeviceChange(DBT_DEVNODES_CHANGED);
        EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), c.status);
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_UPGRADE), c.upgrade);
        if (!c.upgrade) {
            EXPECT_EQ(ItemText(rig.hwnd, IDC_UPGRADE_VERSION), L"");
            continue;
        }
        EXPECT_EQ(ItemText(rig.hwnd, IDC_UPGRADE_VERSION).rfind(ShellTitle(good) + L" ", 0), 0u)
            << Narrow(ItemText(rig.hwnd, IDC_UPGRADE_VERSION));
        ::SendMessageW(rig.hwnd, WM_COMMAND, MAKEWPARAM(IDC_UPGRADE, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(rig.hwnd, IDC_UPGRADE)));
        ASSERT_TRUE(PumpUntil(
            rig.hwnd,
            [&] { return !rig.Flags().running && ItemText(rig.hwnd, IDC_STATUS) == L"Finished"; },
            kJobLimit))
            << Narrow(ItemText(rig.hwnd, IDC_STATUS));
        EXPECT_EQ(rig.loader->Flash(0, image.size()), image);

        // A later choice stays through a replug: the command line's file was taken once.
        rig.dialog->m_chooseImage = [&](CVantorDlg&) { return later; };
        ::SendMessageW(rig.hwnd, WM_COMMAND, MAKEWPARAM(IDC_BROWSE, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(rig.hwnd, IDC_BROWSE)));
        const std::wstring box = ItemText(rig.hwnd, IDC_UPGRADE_VERSION);
        EXPECT_EQ(box.rfind(ShellTitle(later) + L" ", 0), 0u) << Narrow(box);
        rig.loader->Unplug();
        rig.DeviceChange(DBT_DEVNODES_CHANGED);
        rig.loader->Replug();
        rig.DeviceChange(DBT_DEVNODES_CHANGED);
        EXPECT_EQ(ItemText(rig.hwnd, IDC_UPGRADE_VERSION), box);
    }
}

}  // namespace
}  // namespace vantor::uitest
