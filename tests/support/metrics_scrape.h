#pragma once

// The client's metrics endpoint as a scraper sees it.

#include <map>
#include <string>

namespace client_test {

// The samples of one scrape of the metrics endpoint (name with labels -> value).
std::map<std::string, std::string> scrape(int port);

}  // namespace client_test
