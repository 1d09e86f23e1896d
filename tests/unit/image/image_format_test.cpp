/*
 * Tests the image reader against bytes built field by field, so headers can state lengths that no
 * writer would produce. The reader is checked for its CRC, for decoding the three header forms and
 * their length rules, for walking the type-length records inside a form-3 header, and for
 * signature lookup. It is also checked for stepping over components that lie back to back in a
 * file, and for the boot search that leaves the file positioned at the first bootable component.
 * Raw bytes go to parse_image_header, and the ComponentHeader it fills goes to component_total and
 * component_bounds_ok. A header span goes through header_records_begin/next, and a FILE through
 * components_begin/next. Reference images are decoded and compared with a manifest table, one row
 * per component.
 */
#include "image/image_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "image_builder.h"
#include "platform/byte_order.h"
#include "test_bytes.h"
#include "tests/common/bitwise_crc.h"

namespace {

// A record whose length field says `length`, whatever the value really holds.
Bytes raw_record(uint16_t type, uint16_t length, const Bytes& value = {})
{
    return header_record(type, value, length);
}

// Well-formed record: no stated length is passed, unlike raw_record.
Bytes record(uint16_t type, const Bytes& value)
{
    return header_record(type, value);
}

// Four big-endian bytes, used as the value of alternate-type records.
Bytes be32(uint32_t v)
{
    Bytes out;
    put_be32(out, v);
    return out;
}

// Signature value: a 2-byte big-endian stated length followed by real_len filler bytes. For
// example, signature_value(9, 8) is 10 bytes that claim 9, so the stated length overruns the
// record by one.
Bytes signature_value(uint16_t stated_len, size_t real_len)
{
    Bytes out;
    put_be16(out, stated_len);
    // put_be16 left two bytes, so this pads to exactly 2 + real_len.
    out.resize(2 + real_len, 0xA5);
    return out;
}

// Deterministic, non-constant payload: byte i is seed + 7*i modulo 256, so with seed 0 it runs 0,
// 7, 14, ..., 252, then wraps to 3.
Bytes payload_of(size_t n, uint8_t seed = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// A form-3 probe with free length fields, for headers that no writer should produce.
Bytes form3_probe(uint32_t len, uint16_t hdr_len, uint32_t magic = ImageType::KERNEL)
{
    // 24 bytes in order: zero CRC, len, magic, a fixed id, the HDR3_MAGIC word that selects form
    // 3, a zero 16-bit field and hdr_len.
    Bytes out;
    put_be32(out, 0);
    put_be32(out, len);
    put_be32(out, magic);
    put_be32(out, 0x01020304);
    put_be32(out, HDR3_MAGIC);
    put_be16(out, 0);
    put_be16(out, hdr_len);
    return out;
}

// 24 bytes: zero CRC, len, magic, zero id, a zero 16-bit field, the 16-bit field that form 2 reads
// as hdr_len, and a zero word. Form 1 ignores that field and always has hdr_len 16.
Bytes form12_probe(uint32_t len, uint32_t magic, uint16_t hdr_len_field)
{
    Bytes out;
    put_be32(out, 0);
    put_be32(out, len);
    put_be32(out, magic);
    put_be32(out, 0);
    put_be16(out, 0);
    put_be16(out, hdr_len_field);
    put_be32(out, 0);
    return out;
}

// A form-3 header of exactly 24 + records.size() bytes, in a buffer of exactly that capacity so
// that AddressSanitizer sees any read past it.
Bytes header_with(const Bytes& records)
{
    // len is hdr_len - 16, so the form-3 payload is empty and the component ends where the records
    // end. With 10 bytes of records, hdr_len is 34 and len is 18.
    const uint16_t hdr_len = static_cast<uint16_t>(24 + records.size());
    const Bytes header = concat({form3_probe(hdr_len - 16u, hdr_len), records});
    Bytes exact(header.begin(), header.end());
    return exact;
}

// A parse failure is recorded as a non-fatal expectation, and the test goes on with whatever h
// holds.
ComponentHeader parsed(const Bytes& bytes)
{
    ComponentHeader h;
    EXPECT_EQ(parse_image_header(bytes, h), 1);
    return h;
}

// Deleter for TestFile; unique_ptr calls it only for a non-null pointer, so a failed open is never
// passed to fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using TestFile = std::unique_ptr<FILE, FileCloser>;

// Temporary file holding bytes, rewound so that readers start at offset 0.
TestFile file_holding(const Bytes& bytes)
{
    TestFile file(std::tmpfile());
    EXPECT_NE(file, nullptr);
    // An empty Bytes writes nothing, and fwrite is never handed the data() of an empty vector.
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    }
    std::rewind(file.get());
    return file;
}

// Collects every step up to and including the first one that is not FOUND. The 64-step guard ends
// a walk that would otherwise never stop.
std::vector<RecordStep> walk(std::span<const uint8_t> header, std::vector<uint16_t>* types = nullptr)
{
    std::vector<RecordStep> steps;
    RecordIterator it = header_records_begin(header);
    HeaderRecord rec;
    for (int guard = 0; guard < 64; ++guard) {
        const RecordStep step = header_records_next(it, rec);
        steps.push_back(step);
        if (step != RECORD_FOUND)
            break;
        // Each record found must cover at least its own 4-byte type and length, and must lie
        // inside the header.
        EXPECT_GE(rec.offset + rec.length, rec.offset + 4u);
        EXPECT_LE(rec.offset + rec.length, header.size());
        if (types != nullptr)
            types->push_back(rec.type);
    }
    return steps;
}

// With initial 0xFFFFFFFF, image_crc32 returns the register with no final inversion. The standard
// check input "123456789" therefore yields the complement of the usual CRC-32 check value, and
// empty input returns the initial value unchanged.
TEST(ImageCrc, KnownValues)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(image_crc32(abc, 3, 0xFFFFFFFF), 0xCADBBE3Du);
    EXPECT_EQ(image_crc32(nullptr, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
    const char* digits = "123456789";
    EXPECT_EQ(image_crc32(reinterpret_cast<const uint8_t*>(digits), 9, 0xFFFFFFFF), ~0xCBF43926u);
}

// The first 64 rounds cover every length from 0 to 63; later rounds use random lengths up to 4095.
// Starts vary over 64 offsets to exercise alignment, and every third round uses the all-ones
// initial value.
TEST(ImageCrc, TablesMatchBitwiseRegisterAtAnyLengthAndAlignment)
{
    std::mt19937 rng(20240611);
    Bytes buffer(4096 + 64);
    for (uint8_t& b : buffer)
        b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 400; ++round) {
        const size_t start = rng() % 64;
        const size_t length = round < 64 ? static_cast<size_t>(round) : rng() % 4096;
        const uint32_t initial = round % 3 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
        const uint8_t* p = buffer.data() + start;
        ASSERT_EQ(image_crc32(p, length, initial), bitwise_crc(p, length, initial))
            << "start " << start << " length " << length;
        // Chaining must equal a single pass: the CRC of the first split bytes becomes the initial
        // value for the rest. This holds only because no final inversion is applied. A length of 0
        // takes split 0 to avoid taking a remainder by zero.
        const size_t split = length == 0 ? 0 : rng() % length;
        ASSERT_EQ(image_crc32(p + split, length - split, image_crc32(p, split, initial)),
                  bitwise_crc(p, length, initial));
    }
}

// The stored CRC sits in the first 4 bytes and covers everything from offset 4 to the end of the
// component. Every single-bit flip in that range, and in the stored value itself, must be
// reported.
TEST(ImageCrc, MismatchSeesEveryFlippedBitFromOffsetFour)
{
    Bytes component = make_component(HEADER_FORM_3, ImageType::APPLICATION, 0x01000000, payload_of(40),
                                     record(REC_SIGNATURE, signature_value(8, 8)));
    const uint32_t stored = load_be32(component.data());
    ASSERT_EQ(image_crc_mismatch(component.data() + 4, component.size() - 4, stored), 0);
    for (size_t pos = 4; pos < component.size(); ++pos) {
        for (int bit = 0; bit < 8; ++bit) {
            component[pos] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_EQ(image_crc_mismatch(component.data() + 4, component.size() - 4, stored), 1)
                << "byte " << pos << " bit " << bit;
            component[pos] ^= static_cast<uint8_t>(1 << bit);
        }
    }
    for (int bit = 0; bit < 32; ++bit)
        EXPECT_EQ(image_crc_mismatch(component.data() + 4, component.size() - 4, stored ^ (1u << bit)), 1);
}

TEST(ImageHeaderParse, FormsAndLengths)
{
    struct Case {
        const char* name;
        Bytes bytes;
        HeaderForm form;
        uint32_t magic;
        uint32_t id;
        uint32_t hdr_len;
        uint32_t payload_len;
        uint64_t total;
    };
    // Form 1: len 100 gives hdr_len 16 and total 116. Form 2 is chosen by bit 31 of magic, and its
    // hdr_len of 32 gives total 132. Form 3 with len 1000 and hdr 300 gives payload 1000 - (300 -
    // 16) = 716 and total 16 + 1000 = 1016. The HDR3 marker beats bit 31: len 40 and hdr 24 give
    // payload 32 and total 56.
    const Case cases[] = {
        {"form 1", form12_probe(100, ImageType::APPLICATION, 0), HEADER_FORM_1, 0x016B7261, 0, 16, 100, 116},
        {"form 2 by bit 31", form12_probe(100, 0x816B7261, 32), HEADER_FORM_2, 0x816B7261, 0, 32, 100, 132},
        {"form 3 len 1000 hdr 300", form3_probe(1000, 300, ImageType::APPLICATION), HEADER_FORM_3, 0x016B7261,
         0x01020304, 300, 716, 1016},
        {"HDR3 wins over bit 31", form3_probe(40, 24, 0x816B7261), HEADER_FORM_3, 0x816B7261, 0x01020304, 24, 32, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentHeader h;
        ASSERT_EQ(parse_image_header(c.bytes, h), 1);
        EXPECT_EQ(h.form, c.form);
        EXPECT_EQ(h.common.magic, c.magic);
        EXPECT_EQ(h.common.id, c.id);
        EXPECT_EQ(h.hdr_len, c.hdr_len);
        EXPECT_EQ(h.payload_len, c.payload_len);
        EXPECT_EQ(component_total(h), c.total);
        // The bounds check passes with exactly total bytes available and fails with one fewer.
        EXPECT_EQ(component_bounds_ok(h, c.total), 1);
        EXPECT_EQ(component_bounds_ok(h, c.total - 1), 0);
    }
    ComponentHeader h;
    // 23 bytes is one short of the 24-byte probe, so parsing fails.
    const Bytes short_probe(23, 0);
    EXPECT_EQ(parse_image_header(short_probe, h), 0);
}

TEST(ImageHeaderParse, ImpossibleLengthsAreRefused)
{
    // Unlimited space available, so only the header's own consistency decides.
    constexpr uint64_t ANY = UINT64_MAX;
    struct Case {
        const char* name;
        Bytes bytes;
        int ok;
    };
    // Form 3 needs hdr_len >= 24 and len >= hdr_len - 16 (with hdr 40, len 24 passes and len 10
    // fails). Its total, 16 + len, must fit in 32 bits: 16 + 0xFFFFFFEF = 0xFFFFFFFF passes, while
    // 16 + 0xFFFFFFF0 = 2^32 fails. Form 2 needs hdr_len >= 20, and its total hdr_len + len must
    // also fit in 32 bits.
    const Case cases[] = {
        {"form 3 hdr_len below 24", form3_probe(100, 20), 0},
        {"form 3 hdr_len 0", form3_probe(100, 0), 0},
        {"form 3 hdr_len 24", form3_probe(100, 24), 1},
        {"form 3 len below hdr_len - 16", form3_probe(10, 40), 0},
        {"form 3 len exactly hdr_len - 16", form3_probe(24, 40), 1},
        {"form 3 total past 32 bits", form3_probe(0xFFFFFFF0, 24), 0},
        {"form 3 total at 32 bits", form3_probe(0xFFFFFFEF, 24), 1},
        {"form 2 hdr_len 0 len 0", form12_probe(0, 0x836B7261, 0), 0},
        {"form 2 hdr_len 19", form12_probe(5, 0x836B7261, 19), 0},
        {"form 2 hdr_len 20", form12_probe(5, 0x836B7261, 20), 1},
        {"form 2 total past 32 bits", form12_probe(0xFFFFFFFF, 0x836B7261, 0xFFFF), 0},
        {"form 1 total past 32 bits", form12_probe(0xFFFFFFF0, ImageType::KERNEL, 0), 0},
        {"form 1 total at 32 bits", form12_probe(0xFFFFFFEF, ImageType::KERNEL, 0), 1},
    };
    // Every probe must parse; only component_bounds_ok refuses.
    for (const Case& c : cases)
        EXPECT_EQ(component_bounds_ok(parsed(c.bytes), ANY), c.ok) << c.name;
}

TEST(HeaderRecords, WalkStopsAtEveryImpossibleRecord)
{
    struct Case {
        const char* name;
        Bytes records;
        std::vector<RecordStep> steps;
    };
    // A signature record whose stated length matches its 4 value bytes.
    const Bytes sig = record(REC_SIGNATURE, signature_value(4, 4));
    // A record's length counts its own 4-byte header, so 0 and 3 are malformed and a bare 4 is
    // found. Length 12 over 8 real bytes runs past hdr_len. Leftover bytes too few for a record
    // header are malformed rather than an end, because header_with puts them inside hdr_len.
    const Case cases[] = {
        {"no records", {}, {RECORD_END}},
        {"two records", concat({record(9, {1, 2, 3}), sig}), {RECORD_FOUND, RECORD_FOUND, RECORD_END}},
        {"bare record header", raw_record(9, 4), {RECORD_FOUND, RECORD_END}},
        {"zero length", concat({raw_record(9, 0), sig}), {RECORD_MALFORMED}},
        {"length below its header", concat({raw_record(9, 3), sig}), {RECORD_MALFORMED}},
        {"zero length after a good one", concat({sig, raw_record(9, 0, {0, 0, 0, 0})}), {RECORD_FOUND, RECORD_MALFORMED}},
        {"runs past hdr_len", raw_record(9, 12, {1, 2, 3, 4}), {RECORD_MALFORMED}},
        {"length 0xFFFF", raw_record(9, 0xFFFF, {1, 2, 3, 4}), {RECORD_MALFORMED}},
        {"record header cut by hdr_len", Bytes{0, 9}, {RECORD_MALFORMED}},
        {"second record cut by hdr_len", concat({sig, Bytes{0, 3, 0}}), {RECORD_FOUND, RECORD_MALFORMED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(header_with(c.records)), c.steps);
    }
    // A malformed walk stays malformed; a header shorter than 24 bytes holds no records.
    const Bytes bad = header_with(raw_record(9, 0));
    RecordIterator it = header_records_begin(bad);
    HeaderRecord rec;
    EXPECT_EQ(header_records_next(it, rec), RECORD_MALFORMED);
    EXPECT_EQ(header_records_next(it, rec), RECORD_MALFORMED);
    // 20 bytes is below the 24-byte form-3 header, so the walk ends at once.
    const Bytes tiny(20, 0);
    EXPECT_EQ(walk(tiny), std::vector<RecordStep>{RECORD_END});
}

TEST(HeaderRecords, SignatureLookup)
{
    struct Case {
        const char* name;
        Bytes records;
        SignatureLookup result;
        size_t sig_len;
        uint8_t first_byte;
    };
    // The signature bytes start after the 2-byte stated length, so index 2 becomes sig[0]. second
    // states 5 over 6 real bytes, so a shorter stated length is accepted and the span is 5 bytes
    // long.
    Bytes first = signature_value(3, 3);
    first[2] = 0x11;
    Bytes second = signature_value(5, 6);
    second[2] = 0x22;
    // The last signature record decides, even when it is damaged. A malformed record ends the walk
    // and leaves an earlier good signature standing. A damaged or missing signature leaves sig
    // empty.
    const Case cases[] = {
        {"none", record(9, {1, 2}), SIGNATURE_NONE, 0, 0},
        {"one", record(REC_SIGNATURE, first), SIGNATURE_FOUND, 3, 0x11},
        {"the last counts", concat({record(REC_SIGNATURE, first), record(REC_SIGNATURE, second)}), SIGNATURE_FOUND, 5, 0x22},
        {"stated length overruns the record", record(REC_SIGNATURE, signature_value(9, 8)), SIGNATURE_DAMAGED, 0, 0},
        {"no room for the length", record(REC_SIGNATURE, {7}), SIGNATURE_DAMAGED, 0, 0},
        {"damaged last hides a good first",
         concat({record(REC_SIGNATURE, first), record(REC_SIGNATURE, signature_value(9, 2))}), SIGNATURE_DAMAGED, 0, 0},
        {"malformed record keeps what came before", concat({record(REC_SIGNATURE, first), raw_record(REC_SIGNATURE, 0)}),
         SIGNATURE_FOUND, 3, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes header = header_with(c.records);
        std::span<const uint8_t> sig;
        EXPECT_EQ(find_signature_record(header, sig), c.result);
        EXPECT_EQ(sig.size(), c.sig_len);
        if (c.sig_len > 0) {
            EXPECT_EQ(sig[0], c.first_byte);
        }
    }
}

// Each step of a component walk over the file, up to the first step that is not FOUND, then one
// more to see that the walk keeps its answer.
struct WalkStep {
    // FOUND, END, MALFORMED or UNREADABLE, as components_next returned it.
    ComponentStep step;
    // Start of the component, or the iterator's offset once the walk has ended.
    uint64_t offset;
    // Bytes from offset to the end of the file as measured, not the component's own size.
    uint64_t available;
};

// components_begin must measure the file. Each non-END step is checked two ways: its probe must
// equal the file bytes at its offset, and its layout must match what parse_image_header makes of
// that probe.
std::vector<WalkStep> walk_components(const Bytes& bytes)
{
    TestFile file = file_holding(bytes);
    ComponentIterator it;
    EXPECT_EQ(components_begin(file.get(), it), 1);
    EXPECT_EQ(it.size, bytes.size());
    std::vector<WalkStep> steps;
    FileComponent component;
    for (int guard = 0; guard < 16; ++guard) {
        const ComponentStep step = components_next(it, component);
        if (step == COMPONENT_END) {
            steps.push_back({step, it.offset, it.size - it.offset});
        } else {
            steps.push_back({step, component.offset, component.available});
            // The probe is the component's own first bytes, decoded as the reader decodes them.
            EXPECT_TRUE(std::equal(component.probe.begin(), component.probe.end(), bytes.begin() + component.offset));
            const ComponentHeader h = parsed(Bytes(component.probe.begin(), component.probe.end()));
            EXPECT_EQ(component.layout.hdr_len, h.hdr_len);
            EXPECT_EQ(component.layout.payload_len, h.payload_len);
        }
        // One more call after the walk stops shows that the stopping answer is sticky.
        if (step != COMPONENT_FOUND) {
            const ComponentStep again = components_next(it, component);
            EXPECT_EQ(again, step) << "the walk changed its answer after it stopped";
            break;
        }
    }
    return steps;
}

// Lets EXPECT_EQ compare vectors of steps; PrintTo gives readable failure output.
bool operator==(const WalkStep& a, const WalkStep& b)
{
    return a.step == b.step && a.offset == b.offset && a.available == b.available;
}

void PrintTo(const WalkStep& s, std::ostream* os)
{
    *os << "{step " << int{s.step} << ", offset " << s.offset << ", available " << s.available << "}";
}

TEST(ComponentWalk, StepsOverWholeComponentsAndStopsWhereTheLengthsCannotGoOn)
{
    const Bytes f1 = make_component(HEADER_FORM_1, ImageType::KERNEL, 1, payload_of(40));
    const Bytes f2 = make_component(HEADER_FORM_2, ImageType::UBOOT, 2, payload_of(30), {}, 32);
    const Bytes f3 = make_component(HEADER_FORM_3, 0x7F6B7261, 3, payload_of(20), record(9, {1, 2}));
    // Cumulative end offsets of f1, f2 and f3.
    const uint64_t a = f1.size(), b = a + f2.size(), c = b + f3.size();
    struct Case {
        const char* name;
        Bytes file;
        std::vector<WalkStep> steps;
    };
    // A tail shorter than a 24-byte probe ends the walk cleanly, while a truncated component is
    // malformed. A total of 0 (form 2) would never advance the walk. 16 + 0xFFFFFFF0 wraps to 2^32
    // (form 1), so both are malformed where they start. form3_probe is 24 bytes, which explains
    // the 24 in the available counts.
    const Case cases[] = {
        {"empty file", {}, {{COMPONENT_END, 0, 0}}},
        {"too few bytes for a probe", Bytes(23, 0), {{COMPONENT_END, 0, 23}}},
        {"three forms back to back", concat({f1, f2, f3}),
         {{COMPONENT_FOUND, 0, c}, {COMPONENT_FOUND, a, c - a}, {COMPONENT_FOUND, b, c - b}, {COMPONENT_END, c, 0}}},
        {"padding after the last component", concat({f1, Bytes(23, 0x1A)}),
         {{COMPONENT_FOUND, 0, a + 23}, {COMPONENT_END, a, 23}}},
        {"last component cut short", concat({f1, Bytes(f2.begin(), f2.end() - 1)}),
         {{COMPONENT_FOUND, 0, b - 1}, {COMPONENT_MALFORMED, a, f2.size() - 1}}},
        {"form 3 hdr_len below 24", concat({f1, form3_probe(8, 16), f3}),
         {{COMPONENT_FOUND, 0, a + 24 + f3.size()}, {COMPONENT_MALFORMED, a, 24 + f3.size()}}},
        {"form 2 of total 0", concat({form12_probe(0, 0x836B7261, 0), f1}), {{COMPONENT_MALFORMED, 0, 24 + a}}},
        {"form 1 of total 2^32", concat({form12_probe(0xFFFFFFF0, ImageType::KERNEL, 0), f1}),
         {{COMPONENT_MALFORMED, 0, 24 + a}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(walk_components(k.file), k.steps);
    }
}

// A pipe has no measurable size, so components_begin refuses it.
TEST(ComponentWalk, FileThatCannotBeMeasuredOrShrinks)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    TestFile pipe_file(fdopen(ends[0], "rb"));
    // With the write end closed, the pipe is empty.
    close(ends[1]);
    ComponentIterator it;
    EXPECT_EQ(components_begin(pipe_file.get(), it), 0);

    // Far larger than a stream buffer, and read through a stream of its own, so that no byte
    // of the second component waits in a buffer when the file shrinks.
    const Bytes app = make_component(HEADER_FORM_1, ImageType::APPLICATION, 1, payload_of(100000));
    TestFile written = file_holding(concat({app, app}));
    // A dup'd descriptor behind its own FILE, so the reader's buffer holds none of the bytes that
    // were written.
    TestFile file(fdopen(dup(fileno(written.get())), "rb"));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(components_begin(file.get(), it), 1);
    // Shrinks after it was measured: the first component is still whole, the second has gone.
    ASSERT_EQ(ftruncate(fileno(file.get()), static_cast<off_t>(app.size() + 10)), 0);
    FileComponent component;
    EXPECT_EQ(components_next(it, component), COMPONENT_FOUND);
    EXPECT_EQ(components_next(it, component), COMPONENT_UNREADABLE);
    EXPECT_EQ(it.offset, app.size());
}

TEST(BootSearch, SkipsOtherTypesAndStopsAtTheFirstBootable)
{
    const Bytes uboot = make_component(HEADER_FORM_3, ImageType::UBOOT, 0x06000001, payload_of(300));
    const Bytes kernel = make_component(HEADER_FORM_1, ImageType::KERNEL, 0x06000002, payload_of(200));
    const Bytes app = make_component(HEADER_FORM_2, ImageType::APPLICATION, 0x06000003, payload_of(150), {}, 32);
    const Bytes diags = make_component(HEADER_FORM_1, ImageType::DIAGS, 0x06000004, payload_of(50));
    TestFile file = file_holding(concat({uboot, kernel, app, diags}));

    BootComponent found;
    ASSERT_EQ(find_boot_component(file.get(), found), 1);
    // The boot loader and kernel are skipped, so the application starts after both of them.
    const long start = static_cast<long>(uboot.size() + kernel.size());
    EXPECT_EQ(std::ftell(file.get()), start);
    EXPECT_EQ(found.offset, static_cast<uint64_t>(start));
    EXPECT_EQ(found.magic, ImageType::APPLICATION);
    EXPECT_EQ(found.layout.form, HEADER_FORM_2);
    EXPECT_EQ(found.layout.hdr_len, 32u);
    EXPECT_EQ(found.layout.payload_len, 150u);
    // available runs to the end of the file, so it includes the trailing diagnostics component.
    EXPECT_EQ(found.available, app.size() + diags.size());
    EXPECT_TRUE(std::equal(found.header_copy.begin(), found.header_copy.end(), app.begin()));
    EXPECT_EQ(component_bounds_ok(found.layout, found.available), 1);

    // The caller reads the component whole from where the search left the file.
    Bytes whole(component_total(found.layout));
    ASSERT_EQ(std::fread(whole.data(), 1, whole.size(), file.get()), whole.size());
    EXPECT_EQ(whole, app);
    EXPECT_EQ(image_crc_mismatch(whole.data() + 4, whole.size() - 4, decode_image_header(found.header_copy).crc), 0);
}

TEST(BootSearch, EffectiveTypeAndEnds)
{
    const Bytes tail = payload_of(40);
    struct Case {
        const char* name;
        Bytes file;
        int result;
        uint32_t magic;
        uint32_t stored_magic;
        bool header_error;
    };
    // found.magic holds the effective type even when the search returns 0, as the boot-loader case
    // shows. For a foreign type, an alternate-type record supplies the magic, and one whose value
    // carries bit 31 still yields APPLICATION. A value shorter than 4 bytes is ignored. A type
    // this code recognises keeps its own magic. A malformed record prints "Image header error" and
    // hides any later alternate type, but the search continues to the next component.
    const Case cases[] = {
        {"nothing", {}, 0, 0, 0, false},
        {"shorter than a probe", Bytes(23, 0), 0, 0, 0, false},
        {"only a boot loader", make_component(HEADER_FORM_1, ImageType::UBOOT, 1, tail), 0, ImageType::UBOOT, 0, false},
        {"diagnostics", make_component(HEADER_FORM_3, ImageType::DIAGS, 1, tail), 1, ImageType::DIAGS,
         ImageType::DIAGS, false},
        {"other switch through its alternate type",
         make_component(HEADER_FORM_3, 0x01112233, 1, tail,
                        concat({record(9, {1, 2, 3, 4}), record(REC_ALT_TYPE, be32(0x05AABBCC)),
                                record(REC_ALT_TYPE, be32(0x816B7261))})),
         1, ImageType::APPLICATION, 0x01112233, false},
        {"other switch without alternate type", make_component(HEADER_FORM_3, 0x01112233, 1, tail), 0, 0x01112233, 0,
         false},
        {"alternate type too short to hold a magic",
         make_component(HEADER_FORM_3, 0x01112233, 1, tail, record(REC_ALT_TYPE, {0x01, 0x6B, 0x72})), 0, 0x01112233,
         0, false},
        {"own switch type keeps its magic",
         make_component(HEADER_FORM_3, ImageType::KERNEL, 1, tail, record(REC_ALT_TYPE, be32(ImageType::APPLICATION))),
         0, ImageType::KERNEL, 0, false},
        {"zero-length record ends the walk",
         make_component(HEADER_FORM_3, 0x01112233, 1, tail,
                        concat({raw_record(9, 0, {0, 0, 0, 0}), record(REC_ALT_TYPE, be32(ImageType::APPLICATION))})),
         0, 0x01112233, 0, true},
        {"record past hdr_len",
         make_component(HEADER_FORM_3, 0x01112233, 1, tail, raw_record(REC_ALT_TYPE, 200, be32(ImageType::APPLICATION))),
         0, 0x01112233, 0, true},
        {"record length below its header",
         make_component(HEADER_FORM_3, 0x01112233, 1, tail, concat({raw_record(9, 2, {0, 0}), record(9, {})})), 0,
         0x01112233, 0, true},
        {"alternate type after a malformed record ignored, search goes on",
         concat({make_component(HEADER_FORM_3, 0x01112233, 1, tail, raw_record(REC_ALT_TYPE, 0, be32(ImageType::APPLICATION))),
                 make_component(HEADER_FORM_1, ImageType::APPLICATION, 2, tail)}),
         1, ImageType::APPLICATION, ImageType::APPLICATION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFile file = file_holding(c.file);
        BootComponent found;
        testing::internal::CaptureStderr();
        const int result = find_boot_component(file.get(), found);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(found.magic, c.magic);
        // The header error is reported only on stderr, exactly once per case here.
        EXPECT_EQ(err, c.header_error ? "Image header error\n" : "");
        if (result == 1) {
            // header_copy keeps the stored magic, which can differ from the effective one.
            EXPECT_EQ(decode_image_header(found.header_copy).magic, c.stored_magic);
            EXPECT_EQ(std::ftell(file.get()), static_cast<long>(found.offset));
        }
    }
}

TEST(BootSearch, HostileLengthsEndTheSearchOrReachTheCaller)
{
    const Bytes app = make_component(HEADER_FORM_1, ImageType::APPLICATION, 1, payload_of(40));
    Bytes long_app = app;
    // Length field at offset 4; 16 + 0xFFFFFFF0 gives a total of 2^32.
    store_be32(long_app.data() + 4, 0xFFFFFFF0);  // claims far more than the file holds

    struct Case {
        const char* name;
        Bytes file;
        int result;
        int bounds_ok;
    };
    // The search cannot step past a non-bootable component with impossible lengths, so it returns
    // 0. A bootable component reaches the caller whatever its lengths, and the caller must run
    // component_bounds_ok itself. A 0xFFFF hdr_len over a 24-byte file also ends the search.
    const Case cases[] = {
        // A total of 0 (form 2) or of 2^32 (form 1 wrapping in 32 bits) never moves the search.
        {"form 2 of total 0 before an application", concat({form12_probe(0, 0x836B7261, 0), app}), 0, 0},
        {"form 1 of total 2^32 before an application", concat({form12_probe(0xFFFFFFF0, ImageType::KERNEL, 0), app}), 0, 0},
        {"form 3 hdr_len below 24 before an application", concat({form3_probe(8, 16), app}), 0, 0},
        {"form 3 len below hdr_len - 16 before an application", concat({form3_probe(8, 200), Bytes(200, 0), app}), 0, 0},
        {"component running past the file before an application", concat({form3_probe(4000, 24), app}), 0, 0},
        {"application larger than the file", long_app, 1, 0},
        {"application with form 3 hdr_len below 24", concat({form3_probe(60, 20, ImageType::APPLICATION), Bytes(60, 0)}), 1, 0},
        {"foreign header longer than the file", form3_probe(0xFFF0, 0xFFFF, 0x01112233), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFile file = file_holding(c.file);
        BootComponent found;
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_boot_component(file.get(), found), c.result);
        testing::internal::GetCapturedStderr();
        if (c.result == 1) {
            EXPECT_EQ(component_bounds_ok(found.layout, found.available), c.bounds_ok);
        }
    }
}

// One row per component. A file's rows are consecutive and in offset order, and the back-to-back
// check below depends on that. version is the id as dotted text.
struct ManifestRow {
    const char* file;
    int index;
    uint64_t offset;
    int form;
    uint32_t magic;
    uint32_t effective;
    uint32_t hdr_len;
    uint32_t payload_len;
    uint64_t total;
    const char* version;
    bool crc_ok;
    bool is_signed;
};

const ManifestRow MANIFEST[] = {
#include "reference_manifest.inc"
};

std::string version_text(uint32_t id)
{
    return std::to_string(id >> 24) + "." + std::to_string((id >> 16) & 0xFF) + "." + std::to_string((id >> 8) & 0xFF)
        + "." + std::to_string(id & 0xFF);
}

std::string reference_path(const char* name)
{
    return std::string(IMGMGR_SOURCE_DIR) + "/tests/data/reference-images/" + name;
}

TEST(ReferenceImages, DecodeAsTheManifestSays)
{
    // A floor on the row count, so that an empty manifest cannot pass.
    ASSERT_GE(std::size(MANIFEST), 10u);
    for (const ManifestRow& row : MANIFEST) {
        SCOPED_TRACE(std::string(row.file) + " component " + std::to_string(row.index));
        const Bytes image = read_file_bytes(reference_path(row.file));
        // Room for a 24-byte probe at the row's offset.
        ASSERT_LE(row.offset + 24, image.size());
        const std::span<const uint8_t> at = std::span<const uint8_t>(image).subspan(row.offset);

        ComponentHeader h;
        ASSERT_EQ(parse_image_header(at, h), 1);
        EXPECT_EQ(static_cast<int>(h.form), row.form);
        EXPECT_EQ(h.common.magic, row.magic);
        EXPECT_EQ(h.hdr_len, row.hdr_len);
        EXPECT_EQ(h.payload_len, row.payload_len);
        EXPECT_EQ(component_total(h), row.total);
        EXPECT_EQ(version_text(h.common.id), row.version);
        ASSERT_EQ(component_bounds_ok(h, at.size()), 1);

        const std::span<const uint8_t> component = at.first(row.total);
        // Some rows may expect a bad CRC; the check must agree with crc_ok either way.
        EXPECT_EQ(image_crc_mismatch(component.data() + 4, component.size() - 4, h.common.crc) == 0, row.crc_ok);

        const std::span<const uint8_t> header = component.first(h.hdr_len);
        uint32_t effective = 0;
        // The effective type is read from the header bytes alone, hdr_len long.
        EXPECT_EQ(effective_image_magic(h, header, effective), 1);
        EXPECT_EQ(effective, row.effective);
        std::span<const uint8_t> sig;
        EXPECT_EQ(find_signature_record(header, sig) == SIGNATURE_FOUND, row.is_signed);

        // Components lie back to back: the next row starts where this one ends, or the file does.
        const ManifestRow* next = &row + 1;
        if (next != std::end(MANIFEST) && std::strcmp(next->file, row.file) == 0)
            EXPECT_EQ(next->offset, row.offset + row.total);
        else
            EXPECT_EQ(image.size(), row.offset + row.total);
    }
}

// For each file's first row, the expected answer is the first row of that file whose effective
// type is APPLICATION or DIAGS. The search must stop at that row's offset, or return 0 if the file
// has none.
TEST(ReferenceImages, BootSearchFindsTheFirstBootableComponent)
{
    for (const ManifestRow& row : MANIFEST) {
        if (row.index != 0)
            continue;
        SCOPED_TRACE(row.file);
        const ManifestRow* expected = nullptr;
        for (const ManifestRow* r = &row; r != std::end(MANIFEST) && std::strcmp(r->file, row.file) == 0; ++r) {
            if (r->effective == ImageType::APPLICATION || r->effective == ImageType::DIAGS) {
                expected = r;
                break;
            }
        }
        std::unique_ptr<FILE, FileCloser> file(std::fopen(reference_path(row.file).c_str(), "rb"));
        ASSERT_NE(file, nullptr);
        BootComponent found;
        ASSERT_EQ(find_boot_component(file.get(), found), expected != nullptr ? 1 : 0);
        if (expected == nullptr)
            continue;
        EXPECT_EQ(found.offset, expected->offset);
        EXPECT_EQ(found.magic, expected->effective);
        EXPECT_EQ(decode_image_header(found.header_copy).magic, expected->magic);
        EXPECT_EQ(std::ftell(file.get()), static_cast<long>(expected->offset));
    }
}

}  // namespace
