#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

// Small text helpers shared by the development peers' configuration and command
// line: INI values that may carry a trailing "; comment", numbers, and endpoints
// (read by endpoint_text) into the address and port fields of a peer's options.
namespace dev_text {

// "127.0.0.1:7000", "[::1]:7000" or "::1:7000" into the numeric address and the port
// (0 to 65535) of a peer's options. False, with a reason in error, for anything else.
bool endpointFields(const std::string& text, std::string& ip, unsigned short& port,
                    std::string& error);

// Parses the INI file at path into tree. False, with the parser's reason, when it cannot.
bool readIni(const std::string& path, boost::property_tree::ptree& tree, std::string& error);
// The key's value without a trailing comment and surrounding blanks; dflt when absent.
std::string iniText(const boost::property_tree::ptree& section, const std::string& key,
                    const std::string& dflt);
// The key's value as a whole decimal number in [lo, hi]; dflt when absent. False, with
// a reason, when present but not such a number.
bool iniNumber(const boost::property_tree::ptree& section, const std::string& key, long lo,
               long hi, long dflt, long& out, std::string& error);
// A development peer's TLS mode: tls_cert_file, tls_key_file and tls_client_ca_file
// over the values given. False, with a reason, when the certificate and its key do not
// come together, or a client CA comes without them.
bool iniTls(const boost::property_tree::ptree& section, std::string& certFile,
            std::string& keyFile, std::string& clientCaFile, std::string& error);
// A whole decimal number in [lo, hi], nothing else.
bool parseNumber(const std::string& text, long lo, long hi, long& out);
// The blank-separated words of an operator's command line.
std::vector<std::string> splitWords(const std::string& line);

}  // namespace dev_text

namespace dev_text {

// Text from the network made safe for one output line: control and non-ASCII bytes
// become '?', and anything past max bytes is cut and marked with "...".
std::string printable(const std::string& text, std::size_t max = 64);

}  // namespace dev_text
