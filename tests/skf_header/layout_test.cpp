// Layout of the SKF structures as a C++ compiler sees them, for the layout
// and BOOL width this executable was compiled with. Each expectation is a
// compile-time assertion and again a run-time test case, so a mismatch is
// reported by name whichever way the header is built.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "skf.h"
#include "layout_table.h"

#define MEMBER_SIZE(type, member) sizeof(static_cast<type *>(nullptr)->member)

// ---- compile time ----
#define CHECK_FIELD(type, member, op, on, wp, wn)                                                  \
    static_assert(offsetof(type, member) == SKF_EXPECT(op, on), "offset of " #type "." #member); \
    static_assert(MEMBER_SIZE(type, member) == SKF_EXPECT(wp, wn), "width of " #type "." #member);
SKF_FIELD_TABLE(CHECK_FIELD)

#define CHECK_SIZE(type, sp, sn) static_assert(sizeof(type) == SKF_EXPECT(sp, sn), "size of " #type);
SKF_SIZE_TABLE(CHECK_SIZE)

#define CHECK_SCALAR(type, size) static_assert(sizeof(type) == (size), "size of " #type);
SKF_SCALAR_TABLE(CHECK_SCALAR)

#define CHECK_POINTER(ptr, pointee) \
    static_assert(std::is_same_v<ptr, pointee *>, #ptr " points to " #pointee);
SKF_POINTER_TABLE(CHECK_POINTER)

#define CHECK_TAG(tag, type) static_assert(std::is_same_v<struct tag, type>, #type " is struct " #tag);
SKF_TAG_TABLE(CHECK_TAG)

#define CHECK_SLOT(fn) static_assert(std::is_same_v<decltype(&fn), p##fn>, "pointer type of " #fn);
SKF_PROVIDER_SLOTS(CHECK_SLOT)

static_assert(std::is_signed_v<BOOL>, "BOOL is signed");
static_assert(std::is_unsigned_v<ULONG> && sizeof(ULONG) == 4, "ULONG is unsigned 32-bit");
static_assert(std::is_standard_layout_v<ENVELOPEDKEYBLOB>, "structures stay plain C data");

// ---- run time ----
namespace {

struct FieldRow {
    const char *type;
    const char *member;
    std::size_t offset, expected_offset;
    std::size_t width, expected_width;
};

#define FIELD_ROW(type, member, op, on, wp, wn)                                             \
    FieldRow{#type, #member, offsetof(type, member), SKF_EXPECT(op, on), MEMBER_SIZE(type, member), \
             SKF_EXPECT(wp, wn)},
const FieldRow kFields[] = {SKF_FIELD_TABLE(FIELD_ROW)};

struct SizeRow {
    const char *type;
    std::size_t size, expected;
};
#define SIZE_ROW(type, sp, sn) SizeRow{#type, sizeof(type), SKF_EXPECT(sp, sn)},
#define SCALAR_ROW(type, size) SizeRow{#type, sizeof(type), (size)},
const SizeRow kSizes[] = {SKF_SIZE_TABLE(SIZE_ROW) SKF_SCALAR_TABLE(SCALAR_ROW)};

std::string Identifier(std::string s)
{
    for (char &c : s)
        if (c == '.')
            c = '_';
    return s;
}

class FieldLayout : public ::testing::TestWithParam<FieldRow> {};

TEST_P(FieldLayout, OffsetAndWidth)
{
    const FieldRow &r = GetParam();
    EXPECT_EQ(r.offset, r.expected_offset) << SKF_LAYOUT_NAME << " offset of " << r.type << "." << r.member;
    EXPECT_EQ(r.width, r.expected_width) << SKF_LAYOUT_NAME << " width of " << r.type << "." << r.member;
}

INSTANTIATE_TEST_SUITE_P(Skf, FieldLayout, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<FieldRow> &info) {
                             return Identifier(std::string(info.param.type) + "_" + info.param.member);
                         });

class TypeSize : public ::testing::TestWithParam<SizeRow> {};

TEST_P(TypeSize, Size)
{
    const SizeRow &r = GetParam();
    EXPECT_EQ(r.size, r.expected) << SKF_LAYOUT_NAME << " size of " << r.type;
}

INSTANTIATE_TEST_SUITE_P(Skf, TypeSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeRow> &info) { return std::string(info.param.type); });

// A value stored through a field appears at that field's documented position
// in the raw bytes a peer receives.
TEST(Placement, DevInfoCapabilityBitsWhereThePeerReadsThem)
{
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    info.AlgSymCap = 0x11223344u;
    info.MaxBufferSize = 0x55667788u;
    unsigned char raw[sizeof(DEVINFO)];
    std::memcpy(raw, &info, sizeof raw);
    const unsigned char sym[4] = {0x44, 0x33, 0x22, 0x11};
    const unsigned char maxbuf[4] = {0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(0, std::memcmp(raw + SKF_EXPECT(198, 200), sym, 4));
    EXPECT_EQ(0, std::memcmp(raw + SKF_EXPECT(226, 228), maxbuf, 4));
}

TEST(Placement, RsaPrivateKeyAlgorithmHasBothSpellings)
{
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.AlgoID = SGD_RSA;
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    blob.AlgID = 0;
    EXPECT_EQ(blob.AlgoID, 0u);
}

TEST(Placement, CipherTextStartsRightAfterTheFixedPart)
{
    // A blob carrying n bytes of cipher text occupies 164 + n bytes; an empty
    // one still has its 160 bytes of point and hash before CipherLen.
    alignas(8) unsigned char buf[sizeof(ECCCIPHERBLOB) + 32];
    std::memset(buf, 0xEE, sizeof buf);
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(buf);
    blob->CipherLen = 0;
    EXPECT_EQ(buf[159], 0xEE);
    EXPECT_EQ(buf[160], 0);
    EXPECT_EQ(buf[163], 0);
    EXPECT_EQ(buf[164], 0xEE);
    EXPECT_EQ(static_cast<void *>(blob->Cipher), static_cast<void *>(buf + 164));
}

TEST(Scalars, BoolWidthFollowsTheBuild)
{
    EXPECT_EQ(sizeof(BOOL), static_cast<std::size_t>(SKF_EXPECTED_BOOL_SIZE));
    BOOL b = -1;
    EXPECT_LT(b, 0);
}

} // namespace
