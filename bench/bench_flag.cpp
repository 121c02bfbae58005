#include "bench_flag.h"

#include <random>

#include "net/endpoint_text.h"

namespace bench_flag {

namespace {

const char* const kFiller = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kHead = 64;
constexpr std::size_t kTail = 9;

void appendFiller(std::string& out, std::size_t n) {
    // Filler only keeps flags apart; a fast generator is enough.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    for (std::size_t i = 0; i < n; ++i) out.push_back(kFiller[pick(random)]);
}

}  // namespace

std::string encode(const boost::asio::ip::tcp::endpoint& target) {
    std::string flag = endpoint_text::format(target) + "/";
    if (flag.size() > kHead) return std::string();  // an IPv6 address with a long scope
    appendFiller(flag, kHead - flag.size());
    flag += "==";
    appendFiller(flag, kTail);
    flag += "==";
    return flag;
}

bool decode(const std::string& flag, boost::asio::ip::tcp::endpoint& target) {
    // The size is tested first because compare() throws when its position lies past the end.
    if (flag.size() != kSize || flag.compare(kHead, 2, "==") != 0 ||
        flag.compare(kSize - 2, 2, "==") != 0) {
        return false;
    }
    // Filler contains no slash, so the first one ends the address.
    const std::size_t slash = flag.find('/');
    if (slash == std::string::npos || slash >= kHead) return false;
    boost::asio::ip::tcp::endpoint named;
    std::string error;
    if (!endpoint_text::parse(flag.substr(0, slash), named, error) || named.port() == 0) return false;
    target = named;
    return true;
}

}  // namespace bench_flag
