// The field tables of the device records: every field inside its block and no two fields on
// the same byte, and packing and unpacking through them byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/records.h"

namespace {

using Bytes = std::vector<BYTE>;

// Marks the bytes of `owner` (one entry per block byte) that the fields cover; fails on a
// field outside the block or on a byte two fields claim.
template <typename Record, std::size_t N>
void claim(std::vector<bool>& owner, const Wire_Field<Record> (&fields)[N], const char* name)
{
    for (std::size_t i = 0; i < N; ++i) {
        const Wire_Field<Record>& f = fields[i];
        EXPECT_LE(f.offset + f.width, owner.size()) << name << " field " << i;
        for (DWORD b = f.offset; b < f.offset + f.width && b < owner.size(); ++b) {
            EXPECT_FALSE(owner[b]) << name << " byte " << b << " claimed twice";
            owner[b] = true;
        }
    }
}

template <typename Record, std::size_t N>
DWORD covered(DWORD size, const Wire_Field<Record> (&fields)[N], const char* name)
{
    std::vector<bool> owner(size);
    claim(owner, fields, name);
    DWORD n = 0;
    for (bool o : owner) n += o;
    return n;
}

TEST(DeviceRecords, FieldsLieInsideTheirBlocksWithoutOverlapping)
{
    std::vector<bool> scan(scan_param::SIZE);
    claim(scan, scan_param::HOST_FIELDS, "scan parameters");
    claim(scan, scan_param::DEVICE_FIELDS, "scan parameters");
    std::vector<bool> afe(afe_block::SIZE);
    claim(afe, afe_block::OFFSET_FIELDS, "front end");
    claim(afe, afe_block::CONFIG_FIELDS, "front end");
    claim(afe, afe_block::GAIN_FIELDS, "front end");
    const auto count = [](const std::vector<bool>& owner) {
        return static_cast<DWORD>(std::count(owner.begin(), owner.end(), true));
    };

    // Bytes the fields leave to the device or to the zero fill, per block.
    struct Case {
        const char* name;
        DWORD covered;
        DWORD expected;
    };
    const Case cases[] = {
        {"scan parameters: all but the device's byte 41", count(scan), 41},
        {"front end: all but the reserved byte 11", count(afe), 11},
        {"motor move: all but the reserved byte 11",
         covered(motor_block::SIZE, motor_block::FIELDS, "motor"), 11},
        {"image block: all but bytes 20 and 21",
         covered(image_block::SIZE, image_block::FIELDS, "image"), 20},
        {"image offsets", covered(offset_block::SIZE, offset_block::FIELDS, "offsets"), 18},
        {"light correction", covered(light_block::SIZE, light_block::FIELDS, "light"), 12},
        {"CCD timing: line time and two configuration bytes",
         covered(ccd_block::SIZE, ccd_block::FIELDS, "ccd"), 5},
        {"shutter", covered(shutter_block::SIZE, shutter_block::FIELDS, "shutter"), 3},
        {"light calibration",
         covered(light_cal_reply::SIZE, light_cal_reply::FIELDS, "light cal"), 10},
        {"exposure read-out", covered(eatt_reply::SIZE, eatt_reply::FIELDS, "eatt"), 28},
        {"origin: all but byte 1", covered(origin_reply::SIZE, origin_reply::FIELDS, "origin"), 9},
    };
    for (const Case& c : cases) EXPECT_EQ(c.covered, c.expected) << c.name;
}

// A record with a field of every width the tables use.
struct Sample {
    BYTE b;
    WORD w;
    DWORD d24;
    DWORD d32;
};
constexpr Wire_Field<Sample> SAMPLE_FIELDS[] = {
    {1, &Sample::b},
    {2, &Sample::w},
    {4, &Sample::d24, 3},
    {8, &Sample::d32},
};

TEST(DeviceRecords, PackingWritesEachFieldLittleEndianAndLeavesTheRestAlone)
{
    const Sample record{0x5A, 0xBEEF, 0x00C0FFEE, 0x12345678};
    Bytes block(13, 0xEE);
    Pack_Fields(block.data(), record, SAMPLE_FIELDS);
    EXPECT_EQ(block, (Bytes{0xEE, 0x5A, 0xEF, 0xBE, 0xEE, 0xFF, 0xC0, 0xEE, 0x78, 0x56, 0x34, 0x12,
                            0xEE}));

    Sample back{};
    Unpack_Fields(block.data(), back, SAMPLE_FIELDS);
    EXPECT_EQ(back.b, record.b);
    EXPECT_EQ(back.w, record.w);
    EXPECT_EQ(back.d24, record.d24);
    EXPECT_EQ(back.d32, record.d32);
}

TEST(DeviceRecords, ThreeByteFieldsDropTheHighByte)
{
    const Sample record{0, 0, 0xAB123456, 0};
    Bytes block(12, 0);
    Pack_Fields(block.data(), record, SAMPLE_FIELDS);
    EXPECT_EQ(block[7], 0) << "the byte after a 24-bit field is not its fourth";
    Sample back{};
    Unpack_Fields(block.data(), back, SAMPLE_FIELDS);
    EXPECT_EQ(back.d24, 0x123456u);
}

TEST(DeviceRecords, TrailerAndTableHeader)
{
    // t0 and t1 lie 4 and 3 bytes before the end of a block.
    const Bytes block = {9, 9, 9, 9, 0x34, 0x40 | 0x12, 0, 0};
    const Block_Trailer t = Trailer_Of(block.data(), block_trailer::SIZE);
    EXPECT_EQ(t.t0, 0x34);
    EXPECT_EQ(t.t1, 0x52);
    EXPECT_EQ(t.page_end_steps(), 0x1234);

    Bytes header(table_header::SIZE, 0xEE);
    Pack_Table_Header(header.data(), 5, 0x02010800, 0x0ABCDE);
    EXPECT_EQ(header, (Bytes{0x05, 0x00, 0x08, 0x01, 0x02, 0xDE, 0xBC, 0x0A}));
}

}  // namespace
