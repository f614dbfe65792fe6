// Firmware check and upload at start-up, with firmware files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "device/fw_path.h"
#include "device/usd.h"
#include "exchange.h"
#include "plugin_fixture.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object, then restores it.
class EnvVar {
public:
    // A value of nullopt removes the variable, while an empty string sets it to an empty value.
    // The name pointer is kept, not copied, so the string must outlive the object.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The old value is copied first because setenv or unsetenv below may invalidate the
        // pointer getenv returns.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(FirmwarePath, DirectoryFromTheEnvironment)
{
    // An unset variable gives the built-in directory, but an empty one counts as a directory. The
    // slash is joined on whatever the directory ends with, so "/opt/fw/" yields two.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/usr/share/velta/dalmex.bin"},
        {"", "/dalmex.bin"},
        {"/opt/fw", "/opt/fw/dalmex.bin"},
        {"/opt/fw/", "/opt/fw//dalmex.bin"},
        {"relative", "relative/dalmex.bin"},
    };
    for (const auto& [dir, path] : cases) {
        EnvVar env("VELTA_FW_DIR", dir);
        EXPECT_EQ(GetFirmwarePath("dalmex.bin"), path);
    }
}

class Firmware : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/quorvel-fw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        env.emplace("VELTA_FW_DIR", dir.string());
    }
    void TearDown() override
    {
        env.reset();
        // remove_all must list and change the directory itself. The mode of a file inside, even
        // none at all, does not stop its removal.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
        PluginTest::TearDown();
    }
    fs::path file() const { return dir / "dalmex.bin"; }
    // A file of a 256-byte header and the given image bytes.
    void write_file(const Bytes& image, size_t header = 256)
    {
        std::ofstream out(file(), std::ios::binary);
        Bytes head(header, 0xEE);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    static Bytes image_of(size_t size)
    {
        Bytes image(size);
        // The fixed seed makes the bytes repeatable: two calls with the same size agree, which
        // CallbackFailureAtAnyTransferFails relies on. Bits 16 to 23 are taken because the low
        // bits of such a generator repeat quickly.
        std::uint32_t x = 12345;
        for (auto& b : image) {
            x = x * 1103515245 + 12345;
            b = BYTE(x >> 16);
        }
        return image;
    }
    // Runs a fresh Usd against the current script. Without an errors pointer stderr must stay
    // silent too; with one, the text goes to the caller to compare.
    bool check(std::string* errors = nullptr)
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Usd usd;
        const bool result = usd.CheckFirmware();
        // Both captures end before the first expectation, so that a failure message reaches the
        // real output.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        if (errors)
            *errors = err;
        else
            EXPECT_EQ(err, "");
        return result;
    }

    fs::path dir;
    std::optional<EnvVar> env;
};

TEST_F(Firmware, RunningFirmwareLeavesTheFileAlone)
{
    // No file exists: touching it would fail the check and print a message.
    Exchange(device).status(0x10, 0x00);
    // Status byte 0x10 ends the check after the status read. The other tests answer 0x00, which
    // makes it go on to the file.
    EXPECT_TRUE(check());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Firmware, UploadIsByteExact)
{
    struct Case {
        size_t file_image;  // bytes after the header
        size_t used;        // image bytes sent
    };
    // At most 65537 image bytes are used: with 66237 in the file, the last 700 are ignored.
    const Case cases[] = {{1000, 1000}, {1, 1}, {2, 2}, {65537, 65537}, {65537 + 700, 65537}};
    for (const Case& c : cases) {
        const Bytes image = image_of(c.file_image);
        write_file(image);
        BYTE sum = 0;
        // The sum is kept modulo 256 and leaves out the last used byte, whose place the checksum
        // takes. With one byte used the loop does not run and the sum is 0.
        for (size_t i = 0; i + 1 < c.used; ++i) sum = BYTE(sum + image[i]);
        // The length counts the checksum byte and goes out low byte first: 65537 is 0x00010001,
        // sent as 01 00 01 00.
        const DWORD n = DWORD(c.used);

        ScriptedDevice dev;
        Exchange e(dev);
        e.status(0x00, 0x00)
            .esc(0x06, true)
            .out({BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)}, "length");
        if (n > 1) e.out(Bytes(image.begin(), image.begin() + n - 1), "image");
        e.out({sum}, "checksum").in({0x06}).esc(0x16, true).out({0x80}, "start").in({0x06});
        EXPECT_TRUE(check()) << c.file_image;
        EXPECT_TRUE(dev.done()) << c.file_image << "\n" << dev.report();

        // Body and checksum go out as one write each.
        std::vector<size_t> sizes;
        for (const auto& w : dev.writes()) sizes.push_back(w.bytes.size());
        // In order: status command, upload command, length, body, checksum, start command, start
        // byte. A one-byte image has no body, so its entry at index 3 is dropped.
        std::vector<size_t> expected = {2, 2, 4, n - 1, 1, 2, 1};
        if (n == 1) expected.erase(expected.begin() + 3);
        EXPECT_EQ(sizes, expected) << c.file_image;
    }
}

TEST_F(Firmware, ChecksumReplacesTheLastUsedByte)
{
    // 0xFF + 0x02 is 0x101, of which 0x01 is kept. It goes out in place of 0x77, and the length
    // stays 3.
    write_file({0xFF, 0x02, 0x77});
    Exchange(device)
        .status(0x00)
        .esc(0x06, true)
        .out({0x03, 0x00, 0x00, 0x00})
        .out({0xFF, 0x02, 0x01})
        .in({0x06})
        .esc(0x16, true)
        .out({0x80})
        .in({0x06});
    EXPECT_TRUE(check());
    EXPECT_DEVICE_DONE(device);

    // One image byte: the slot takes the sum of nothing.
    write_file({0x5A});
    ScriptedDevice dev;
    Exchange(dev)
        .status(0x00)
        .esc(0x06, true)
        .out({0x01, 0x00, 0x00, 0x00, 0x00})
        .in({0x06})
        .esc(0x16, true)
        .out({0x80})
        .in({0x06});
    EXPECT_TRUE(check());
    EXPECT_DEVICE_DONE(dev);
}

TEST_F(Firmware, FileWithoutImageIsRefusedBeforeTheUpload)
{
    // 256 bytes is a header with no image, and the smaller sizes do not even fill the header.
    // check() gets no errors pointer, so the refusal must also be silent.
    for (size_t size : {256, 255, 1, 0}) {
        write_file({}, size);
        ScriptedDevice dev;
        Exchange(dev).status(0x00);
        EXPECT_FALSE(check()) << size;
        EXPECT_TRUE(dev.done()) << size << "\n" << dev.report();
    }
}

TEST_F(Firmware, MissingFileIsReportedWithTheSystemMessage)
{
    Exchange(device).status(0x00);
    std::string errors;
    EXPECT_FALSE(check(&errors));
    EXPECT_EQ(errors, file().string() + ": No such file or directory\n");
    EXPECT_DEVICE_DONE(device);
}

// Refused without waiting: a pipe without a writer would hold the open for ever.
TEST_F(Firmware, WhatIsNotARegularFileIsRefusedByName)
{
    for (const bool pipe : {false, true}) {
        if (pipe) {
            ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
        } else {
            fs::create_directory(file());
        }
        ScriptedDevice dev;
        Exchange(dev).status(0x00);
        std::string errors;
        EXPECT_FALSE(check(&errors));
        EXPECT_EQ(errors, file().string() + ": not a regular file\n");
        EXPECT_TRUE(dev.done()) << dev.report();
        // Frees the name for the next pass; fs::remove deletes an empty directory as well as a
        // pipe.
        fs::remove(file());
    }
}

TEST_F(Firmware, UnreadableFileIsReportedWithTheSystemMessage)
{
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    write_file(image_of(10));
    fs::permissions(file(), fs::perms::none);
    Exchange(device).status(0x00);
    std::string errors;
    EXPECT_FALSE(check(&errors));
    EXPECT_EQ(errors, file().string() + ": Permission denied\n");
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Firmware, RefusalAtAnyAcknowledgementFailsTheUpload)
{
    const Bytes image = image_of(100);
    write_file(image);
    const Bytes body(image.begin(), image.begin() + 99);
    BYTE sum = 0;
    for (BYTE b : body) sum = BYTE(sum + b);
    // The points are the upload command, the checksum, the start command and the start byte. Each
    // step below is scripted only if the replies before it were 0x06, so anything sent after a
    // refusal is off the script.
    for (int refused = 0; refused < 4; ++refused) {
        ScriptedDevice dev;
        auto reply = [&](int point) { return BYTE(point == refused ? 0x15 : 0x06); };
        dev.expect({0x1B, 0x03}).answer({0x00, 0x00}).expect({0x1B, 0x06}).answer({reply(0)});
        if (refused > 0) dev.expect({100, 0, 0, 0}).expect(body).expect({sum}).answer({reply(1)});
        if (refused > 1) dev.expect({0x1B, 0x16}).answer({reply(2)});
        if (refused > 2) dev.expect({0x80}).answer({reply(3)});
        EXPECT_FALSE(check()) << "refused at " << refused;
        EXPECT_TRUE(dev.done()) << "refused at " << refused << "\n" << dev.report();
    }
}

TEST_F(Firmware, CallbackFailureAtAnyTransferFails)
{
    write_file(image_of(10));
    const Bytes image = image_of(10);
    BYTE sum = 0;
    for (size_t i = 0; i < 9; ++i) sum = BYTE(sum + image[i]);
    auto script = [&](ScriptedDevice& dev) {
        Exchange(dev)
            .status(0x00)
            .esc(0x06, true)
            .out({10, 0, 0, 0})
            .out(Bytes(image.begin(), image.begin() + 9))
            .out({sum})
            .in({0x06})
            .esc(0x16, true)
            .out({0x80})
            .in({0x06});
    };
    // A clean run gives the number of transfers to break: two for the status, two for the upload
    // command, four from length to acknowledgement, and two each for the start command and start
    // byte.
    size_t transfers = 0;
    {
        ScriptedDevice dev;
        script(dev);
        ASSERT_TRUE(check());
        transfers = dev.transfers().size();
    }
    ASSERT_EQ(transfers, 12u);
    for (size_t k = 0; k < transfers; ++k) {
        ScriptedDevice dev;
        script(dev);
        dev.fail_at(k);
        EXPECT_FALSE(check()) << "failing transfer " << k;
        // k counts from zero and the failing transfer is recorded too, so k + 1 means nothing
        // followed it.
        EXPECT_EQ(dev.transfers().size(), k + 1) << "went on after failing transfer " << k;
    }
}
