#include "rpc/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pool/boost_mempool.h"

namespace {

struct Frame {
    uint32_t cmd;
    bool isResponse;
    uint32_t seq;
    uint8_t result;
    std::string body;
    bool operator==(const Frame& o) const {
        return cmd == o.cmd && isResponse == o.isResponse && seq == o.seq && result == o.result &&
               body == o.body;
    }
};

std::string wire(const Frame& f) {
    std::string out(MSG_HEADER_LEN, '\0');
    EncodeWireHeader(MakeHeader(static_cast<uint32_t>(f.body.size()), f.cmd, f.isResponse, f.seq,
                                f.result),
                     reinterpret_cast<unsigned char*>(&out[0]));
    return out + f.body;
}

// Copies the current frame out of the reader, so it is called after FRAME and before next(). The
// body is built from its length, so zero bytes in it would survive.
Frame taken(const frame_reader& r) {
    return Frame{HeaderCommand(r.header()), HeaderIsResponse(r.header()), r.header().seqNo,
                 r.header().result, std::string(r.body(), r.bodyLen())};
}

// Adds both counts that CheckPool reports, so a block counts wherever it came from. The pool is
// shared by the process, so tests compare with an earlier count, not with zero.
int poolBlocksInUse(int size) {
    int fromPool = 0, fromSystem = 0;
    MemPool::instance().CheckPool(size, fromPool, fromSystem);
    return fromPool + fromSystem;
}

// The 4096 and 4097 byte bodies in streamFrames() sit on either side of this size; change them
// together, or the edge between buffer and pool block goes untested.
const uint32_t kBuffer = 4096;

// Frames that reach every path: heartbeat, empty body, a body exactly the buffer,
// one byte more (a pool block), a stray first length byte.
std::vector<Frame> streamFrames() {
    return {
        {0, false, 0, 0, ""},
        {77, false, 5, 0, "hello"},
        {185398537, true, 9, 8, ""},
        {94, false, 1, 0, std::string(4096, 'a')},
        {95, true, 2, 0, std::string(4097, 'b')},
        {96, false, 3, 0, "tail"},
    };
}

std::string streamBytes(const std::vector<Frame>& frames) {
    std::string out;
    for (const Frame& f : frames) out += wire(f);
    // The second header starts at this offset only because the first frame has no body. The length
    // bytes of "hello" become 7F 00 00 05 and must still read as 5.
    out[MSG_HEADER_LEN] = 0x7F;  // byte 0 of the second header: ignored
    return out;
}

// As a socket uses it: reads of at most readLength bytes into space().
TEST(FrameReader, ReassemblesFramesForEveryReadLength) {
    const std::vector<Frame> expected = streamFrames();
    const std::string bytes = streamBytes(expected);
    const int before = poolBlocksInUse(8192);
    for (std::size_t readLength = 1; readLength <= bytes.size(); ++readLength) {
        SCOPED_TRACE(readLength);
        frame_reader r(kBuffer);
        std::vector<Frame> got;
        std::size_t at = 0;
        while (at < bytes.size()) {
            const frame_reader::span s = r.space();
            // With no space n would be 0 and the loop would never end.
            ASSERT_GT(s.size, 0u);
            const std::size_t n = std::min({s.size, readLength, bytes.size() - at});
            std::memcpy(s.data, bytes.data() + at, n);
            at += n;
            const frame_reader::result res = r.commit(n);
            ASSERT_NE(res, frame_reader::TOO_LONG);
            if (res == frame_reader::FRAME) {
                got.push_back(taken(r));
                EXPECT_EQ(r.bodyInPoolBlock(), r.bodyLen() > kBuffer);
                r.next();
            }
        }
        ASSERT_EQ(got, expected);
        // The reader is still alive here, so the block of the 4097 byte body was given back
        // without the destructor.
        EXPECT_EQ(poolBlocksInUse(8192), before);
    }
}

// As a fuzz target or test uses it: any two pieces of memory.
TEST(FrameReader, ReassemblesFramesForEverySplitPoint) {
    const std::vector<Frame> expected = streamFrames();
    const std::string bytes = streamBytes(expected);
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        frame_reader r(kBuffer);
        std::vector<Frame> got;
        const std::string pieces[] = {bytes.substr(0, split), bytes.substr(split)};
        for (const std::string& piece : pieces) {
            // A position within the piece that feed() moves forward: it stops at the end of a
            // frame, and the next call goes on from there. It starts at 0 for each piece because
            // the reader itself keeps the bytes of an unfinished frame.
            std::size_t used = 0;
            while (r.feed(piece.data(), piece.size(), used) == frame_reader::FRAME) {
                got.push_back(taken(r));
                r.next();
            }
            EXPECT_EQ(used, piece.size());
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(FrameReader, RefusesALengthAtTheLimitAsSoonAsTheHeaderIsWhole) {
    const struct {
        const char* name;
        // The low three bytes hold the length, highest first: 00 3F FF FF is 4194303, the last one
        // accepted, and one more is refused.
        unsigned char lengthBytes[4];
        frame_reader::result afterHeader;
        uint32_t length;
    } cases[] = {
        {"largest accepted", {0x00, 0x3F, 0xFF, 0xFF}, frame_reader::NEED_MORE, 4194303},
        {"limit", {0x00, 0x40, 0x00, 0x00}, frame_reader::TOO_LONG, 4194304},
        {"24-bit maximum", {0x00, 0xFF, 0xFF, 0xFF}, frame_reader::TOO_LONG, 0xFFFFFF},
        {"high byte ignored", {0xFF, 0x00, 0x00, 0x05}, frame_reader::NEED_MORE, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = wire(Frame{9, false, 0, 0, ""}) + "more bytes";
        std::memcpy(&bytes[0], c.lengthBytes, 4);
        for (std::size_t piece = 1; piece <= MSG_HEADER_LEN; ++piece) {
            frame_reader r(kBuffer);
            std::size_t used = 0;
            frame_reader::result res = frame_reader::NEED_MORE;
            while (used < MSG_HEADER_LEN) {
                // Feed() gets the end of the data, not the size of the piece, and never sees past
                // the header here, so the verdict must come from the header alone.
                const std::size_t end = std::min<std::size_t>(used + piece, MSG_HEADER_LEN);
                res = r.feed(bytes.data(), end, used);
            }
            EXPECT_EQ(res, c.afterHeader);
            EXPECT_EQ(r.header().dataLen, c.length);
            if (c.afterHeader == frame_reader::TOO_LONG) {
                // Nothing past the header is taken, and the refusal sticks.
                EXPECT_EQ(r.feed(bytes.data(), bytes.size(), used), frame_reader::TOO_LONG);
                EXPECT_EQ(used, MSG_HEADER_LEN);
                EXPECT_EQ(r.space().size, 0u);
                EXPECT_EQ(r.commit(1), frame_reader::TOO_LONG);
            } else {
                // The space ends with the body, so a read cannot run into the following frame.
                EXPECT_EQ(r.space().size, c.length);
            }
        }
    }
}

TEST(FrameReader, PoolBlockOfAPartialBodyIsGivenBackWhenTheReaderStartsOverOrGoes) {
    const std::string bytes = wire(Frame{9, false, 0, 0, std::string(5000, 'x')});
    const int before = poolBlocksInUse(8192);
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "reset");
        frame_reader* r = new frame_reader(kBuffer);
        std::size_t used = 0;
        // These 100 bytes hold the header and a part of the body: the block is taken once the
        // length is known, not when the body is whole.
        EXPECT_EQ(r->feed(bytes.data(), 100, used), frame_reader::NEED_MORE);
        EXPECT_TRUE(r->bodyInPoolBlock());
        EXPECT_EQ(poolBlocksInUse(8192), before + 1);
        if (!destroy) {
            r->reset();
            EXPECT_EQ(poolBlocksInUse(8192), before);
            // A reset drops the partial frame, so its bytes must be fed again from the first one.
            used = 0;
            EXPECT_EQ(r->feed(bytes.data(), bytes.size(), used), frame_reader::FRAME);
            EXPECT_EQ(r->bodyLen(), 5000u);
        }
        delete r;
        EXPECT_EQ(poolBlocksInUse(8192), before);
    }
}

TEST(FrameReader, WholeFrameWaitsForNextBeforeTakingMoreBytes) {
    const std::string bytes = wire(Frame{1, false, 0, 0, "ab"}) + wire(Frame{2, false, 1, 0, ""});
    frame_reader r(0);  // no buffer: every body in a pool block
    std::size_t used = 0;
    ASSERT_EQ(r.feed(bytes.data(), bytes.size(), used), frame_reader::FRAME);
    EXPECT_TRUE(r.bodyInPoolBlock());
    EXPECT_EQ(used, MSG_HEADER_LEN + 2);
    // Without next() the same frame is reported again and no byte is taken, so a loop that leaves
    // out next() would never end.
    EXPECT_EQ(r.feed(bytes.data(), bytes.size(), used), frame_reader::FRAME);
    EXPECT_EQ(used, MSG_HEADER_LEN + 2);
    EXPECT_EQ(HeaderCommand(r.header()), 1u);
    r.next();
    ASSERT_EQ(r.feed(bytes.data(), bytes.size(), used), frame_reader::FRAME);
    EXPECT_EQ(HeaderCommand(r.header()), 2u);
    // An empty body takes no pool block even without a buffer, yet its pointer is not null.
    EXPECT_NE(r.body(), nullptr);
    EXPECT_FALSE(r.bodyInPoolBlock());
}

}  // namespace
