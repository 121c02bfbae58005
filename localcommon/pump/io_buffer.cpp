#include "pump/io_buffer.h"

#include <cstring>
#include <stdexcept>

io_buffer::io_buffer(size_type capacity)
    : begin_offset_(0), end_offset_(0), storage_(capacity, 0) {}

void io_buffer::resize(size_type length) {
    // Checked in every build: a wrong length here would read or write outside the
    // storage, and no input from the network can reach this branch.
    if (length > capacity()) throw std::length_error("length <= capacity()");
    if (begin_offset_ + length > capacity()) {
        std::memmove(storage_.data(), data(), size());
        end_offset_ -= begin_offset_;
        begin_offset_ = 0;
    }
    end_offset_ = begin_offset_ + length;
}

void io_buffer::consume(size_type count) {
    if (begin_offset_ + count > end_offset_) {
        throw std::out_of_range("begin_offset_ + count <= end_offset_");
    }
    begin_offset_ += count;
}
