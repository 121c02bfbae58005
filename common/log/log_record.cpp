#include "log/log_record.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>
#include <streambuf>

#include <boost/log/detail/thread_id.hpp>

#include "base/text_escape.h"

namespace loghelper {

namespace {

// A body larger than this gives its memory back after its record, so that one
// huge line does not stay with the thread for the rest of its life.
const std::size_t kInitialCapacity = 1024;
const std::size_t kKeptCapacity = 64 * 1024;

// The floor of a / b for b > 0: days before 1970 stay in order too.
long floorDiv(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

void putDigits(char* at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// The line being built (a put area that grows), the stream that writes the body
// into it, and what does not change within a second or a thread.
struct log_record::thread_buffer : std::streambuf {
    thread_buffer() : storage(new char[kInitialCapacity]), capacity(kInitialCapacity), os(this) {
        setp(storage.get(), storage.get() + capacity);
        // The id as Boost.Log writes it, so that the column keeps its digits.
        std::ostringstream id;
        id << boost::log::aux::this_thread::get_id();
        threadId = id.str();
    }

    void append(const char* data, std::size_t size) {
        if (static_cast<std::size_t>(epptr() - pptr()) < size) grow(size);
        std::memcpy(pptr(), data, size);
        advance(size);
    }
    void clear() { setp(storage.get(), storage.get() + capacity); }
    const char* data() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

    // Called once the record is written.
    void release() {
        inUse = false;
        if (capacity > kKeptCapacity) {
            storage.reset(new char[kInitialCapacity]);
            capacity = kInitialCapacity;
        }
        clear();
    }

    // Refreshes the cached "HH:MM:SS." and local day number when the second changes;
    // the microseconds are the record's own.
    void stamp(const timespec& now) {
        if (now.tv_sec == second) return;
        struct tm local;
        const std::time_t t = now.tv_sec;
        ::localtime_r(&t, &local);
        putDigits(clock, static_cast<unsigned>(local.tm_hour), 2);
        clock[2] = ':';
        putDigits(clock + 3, static_cast<unsigned>(local.tm_min), 2);
        clock[5] = ':';
        putDigits(clock + 6, static_cast<unsigned>(local.tm_sec), 2);
        clock[8] = '.';
        // Days counted in local time: the number grows at every local midnight.
        day = floorDiv(static_cast<long>(t) + local.tm_gmtoff, 86400);
        second = now.tv_sec;
    }

    std::unique_ptr<char[]> storage;
    std::size_t capacity;
    std::ostream os;
    std::string threadId;
    std::time_t second = -1;
    char clock[9] = {};
    long day = 0;
    // A body that itself logs (a value whose text is made by a function that logs)
    // gets a buffer of its own for the inner record.
    bool inUse = false;
    // Exceptions in flight when the record began.
    int exceptionsAtStart = 0;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        grow(1);
        *pptr() = traits_type::to_char_type(c);
        advance(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return 0;
        append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    void advance(std::size_t n) {
        while (n > INT_MAX) {
            pbump(INT_MAX);
            n -= INT_MAX;
        }
        pbump(static_cast<int>(n));
    }
    void grow(std::size_t more) {
        const std::size_t used = size();
        std::size_t next = capacity * 2;
        if (next < used + more) next = used + more;
        std::unique_ptr<char[]> bigger(new char[next]);
        std::memcpy(bigger.get(), storage.get(), used);
        storage = std::move(bigger);
        capacity = next;
        setp(storage.get(), storage.get() + capacity);
        advance(used);
    }
};

namespace {

// Set when the thread's buffer has been destroyed (the thread is ending, or the
// process exiting on the main thread): records made after that, from destructors
// of other objects, build their line in a buffer of their own.
thread_local bool t_bufferGone = false;

struct thread_slot {
    log_record::thread_buffer buffer;
    ~thread_slot() { t_bufferGone = true; }
};

log_record::thread_buffer* threadBuffer() {
    if (t_bufferGone) return nullptr;
    thread_local thread_slot slot;
    return &slot.buffer;
}

}  // namespace

log_record::log_record(Severity_Level level, const std::string& key, const char* file, int line)
    : level(level) {
    start(key.data(), key.size(), file, line);
}

log_record::log_record(Severity_Level level, const char* key, const char* file, int line)
    : level(level) {
    start(key, std::strlen(key), file, line);
}

log_record::log_record(Severity_Level level, const char* key, const char* file, int line,
                       bool forJournal)
    : level(level), forJournal(forJournal) {
    start(key, std::strlen(key), file, line);
}

void log_record::start(const char* key, std::size_t keySize, const char* file, int line) {
    buffer = threadBuffer();
    if (buffer == nullptr || buffer->inUse) {
        buffer = new thread_buffer;
        ownsBuffer = true;
    }
    buffer->inUse = true;
    buffer->clear();
    buffer->exceptionsAtStart = std::uncaught_exceptions();

    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    buffer->stamp(now);
    localDay = buffer->day;

    // "[Info ][HH:MM:SS.uuuuuu][0x...]"
    char head[48];
    char* at = head;
    *at++ = '[';
    char number[16];
    const char* text = severityText(level);
    if (text == nullptr) {
        std::snprintf(number, sizeof(number), "%d", static_cast<int>(level));
        text = number;
    }
    const std::size_t textSize = std::strlen(text);
    std::memcpy(at, text, textSize);
    at += textSize;
    *at++ = ']';
    *at++ = '[';
    std::memcpy(at, buffer->clock, sizeof(buffer->clock));
    at += sizeof(buffer->clock);
    putDigits(at, static_cast<unsigned>(now.tv_nsec / 1000), 6);
    at += 6;
    *at++ = ']';
    *at++ = '[';
    buffer->append(head, static_cast<std::size_t>(at - head));
    buffer->append(buffer->threadId.data(), buffer->threadId.size());
    buffer->append("]", 1);
    headSize = buffer->size();

    // The prefix: "[key][file:line]:" for Error, "[key]:" for the rest; the key is
    // often a peer's transaction id, so its control bytes are escaped.
    buffer->append("[", 1);
    std::size_t plain = 0;
    while (plain != keySize && static_cast<unsigned char>(key[plain]) >= 0x20 && key[plain] != 0x7f) {
        ++plain;
    }
    if (plain == keySize) {
        buffer->append(key, keySize);
    } else {
        std::string escaped;
        text_escape::appendEscaped(escaped, key, keySize);
        buffer->append(escaped.data(), escaped.size());
    }
    buffer->append("]", 1);
    if (level == Error) {
        // A compiler cache may hand the compiler the source as a path relative to the
        // build folder; the position is still named from the project's root.
        while (std::strncmp(file, "../", 3) == 0) file += 3;
        const int digits = std::snprintf(number, sizeof(number), ":%d]", line);
        buffer->append("[", 1);
        buffer->append(file, std::strlen(file));
        buffer->append(number, static_cast<std::size_t>(digits));
    }
    buffer->append(":", 1);

    // The state of a fresh stream, whatever the thread's previous body left in it
    // (std::hex, a width); booleans are written as words, as Boost.Log's record
    // streams write them.
    std::ostream& os = buffer->os;
    os.clear();
    os.flags(std::ios_base::dec | std::ios_base::skipws | std::ios_base::boolalpha);
    os.width(0);
    os.precision(6);
    os.fill(' ');
}

std::ostream& log_record::stream() { return buffer->os; }

log_record::~log_record() {
    try {
        // A body whose evaluation threw leaves no half line behind.
        if (std::uncaught_exceptions() <= buffer->exceptionsAtStart) {
            detail::writeRecord(level, buffer->data(), buffer->size(), headSize, localDay,
                                forJournal);
        }
    } catch (...) {
        // A record that cannot be written is dropped; the statement's thread goes on.
    }
    if (ownsBuffer) {
        delete buffer;
    } else {
        buffer->release();
    }
}

}  // namespace loghelper
