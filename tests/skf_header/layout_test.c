/*
 * Layout of the SKF structures as a C compiler sees them, for the layout and
 * BOOL width this executable was compiled with. Every expectation is checked
 * twice: at compile time (the build fails) and at run time (the test prints
 * each mismatch and fails), so a broken header shows up either way.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "skf.h"
#include "layout_table.h"

#define MEMBER_SIZE(type, member) sizeof(((type *)0)->member)

/* ---- compile time ---- */
#define CHECK_FIELD(type, member, op, on, wp, wn)                                 \
    _Static_assert(offsetof(type, member) == SKF_EXPECT(op, on),                  \
                   "offset of " #type "." #member);                               \
    _Static_assert(MEMBER_SIZE(type, member) == SKF_EXPECT(wp, wn),               \
                   "width of " #type "." #member);
SKF_FIELD_TABLE(CHECK_FIELD)

#define CHECK_SIZE(type, sp, sn) \
    _Static_assert(sizeof(type) == SKF_EXPECT(sp, sn), "size of " #type);
SKF_SIZE_TABLE(CHECK_SIZE)

#define CHECK_SCALAR(type, size) _Static_assert(sizeof(type) == (size), "size of " #type);
SKF_SCALAR_TABLE(CHECK_SCALAR)

#define CHECK_POINTER(ptr, pointee) \
    _Static_assert(_Generic((ptr)0, pointee *: 1, default: 0), #ptr " points to " #pointee);
SKF_POINTER_TABLE(CHECK_POINTER)

#define CHECK_TAG(tag, type) \
    _Static_assert(_Generic((struct tag *)0, type *: 1, default: 0), #type " is struct " #tag);
SKF_TAG_TABLE(CHECK_TAG)

/* Every provider slot has a prototype whose type is its pSKF_ pointer type. */
#define CHECK_SLOT(fn) \
    _Static_assert(_Generic(&fn, p##fn: 1, default: 0), "pointer type of " #fn);
SKF_PROVIDER_SLOTS(CHECK_SLOT)

_Static_assert((BOOL)-1 < 0, "BOOL is signed");
_Static_assert((ULONG)-1 == 0xFFFFFFFFu, "ULONG is unsigned 32-bit");

/* ---- run time ---- */
struct field_check {
    const char *name;
    size_t offset, expected_offset;
    size_t width, expected_width;
};

#define FIELD_ROW(type, member, op, on, wp, wn)                                            \
    {#type "." #member, offsetof(type, member), SKF_EXPECT(op, on), MEMBER_SIZE(type, member), \
     SKF_EXPECT(wp, wn)},
static const struct field_check fields[] = {SKF_FIELD_TABLE(FIELD_ROW)};

struct size_check {
    const char *name;
    size_t size, expected;
};
#define SIZE_ROW(type, sp, sn) {#type, sizeof(type), SKF_EXPECT(sp, sn)},
static const struct size_check sizes[] = {SKF_SIZE_TABLE(SIZE_ROW)};
#define SCALAR_ROW(type, size) {#type, sizeof(type), (size)},
static const struct size_check scalars[] = {SKF_SCALAR_TABLE(SCALAR_ROW)};

static int failures;

static void fail(const char *what, const char *name, size_t got, size_t want)
{
    printf("FAIL [C, %s, BOOL %d bytes] %s %s: got %zu, want %zu\n", SKF_LAYOUT_NAME,
           SKF_EXPECTED_BOOL_SIZE, what, name, got, want);
    ++failures;
}

/* A value written through a field must land at the field's documented byte
 * position of the raw structure (and nowhere else). */
static void check_placement(void)
{
    DEVINFO info;
    unsigned char raw[sizeof(DEVINFO)];
    memset(&info, 0, sizeof info);
    info.AlgSymCap = 0x11223344u;
    memcpy(raw, &info, sizeof raw);
    size_t at = SKF_EXPECT(198, 200);
    static const unsigned char le[4] = {0x44, 0x33, 0x22, 0x11};
    if (memcmp(raw + at, le, 4) != 0)
        fail("placement", "DEVINFO.AlgSymCap", 0, at);

    RSAPRIVATEKEYBLOB priv;
    memset(&priv, 0, sizeof priv);
    priv.AlgoID = SGD_RSA;
    if (priv.AlgID != SGD_RSA)
        fail("alias", "RSAPRIVATEKEYBLOB.AlgoID/AlgID", priv.AlgID, SGD_RSA);

    /* The envelope's cipher blob is the same layout as a standalone one. */
    ENVELOPEDKEYBLOB env;
    memset(&env, 0, sizeof env);
    env.ECCCipherBlob.CipherLen = 0xA5A5A5A5u;
    unsigned char envraw[sizeof(ENVELOPEDKEYBLOB)];
    memcpy(envraw, &env, sizeof envraw);
    static const unsigned char a5[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    if (memcmp(envraw + 368, a5, 4) != 0)
        fail("placement", "ENVELOPEDKEYBLOB.ECCCipherBlob.CipherLen", 0, 368);
}

int main(void)
{
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        if (fields[i].offset != fields[i].expected_offset)
            fail("offset", fields[i].name, fields[i].offset, fields[i].expected_offset);
        if (fields[i].width != fields[i].expected_width)
            fail("width", fields[i].name, fields[i].width, fields[i].expected_width);
    }
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
        if (sizes[i].size != sizes[i].expected)
            fail("size", sizes[i].name, sizes[i].size, sizes[i].expected);
    for (size_t i = 0; i < sizeof scalars / sizeof scalars[0]; ++i)
        if (scalars[i].size != scalars[i].expected)
            fail("size", scalars[i].name, scalars[i].size, scalars[i].expected);
    if (!((BOOL)-1 < 0))
        fail("signedness", "BOOL", 0, 1);
    check_placement();

    if (failures) {
        printf("%d layout mismatches\n", failures);
        return 1;
    }
    printf("layout ok [C, %s, BOOL %d bytes]\n", SKF_LAYOUT_NAME, SKF_EXPECTED_BOOL_SIZE);
    return 0;
}
