#pragma once

#include <string>

// Drops every packet of chosen loopback TCP connections in the kernel, so that each
// end's segments go unacknowledged and nothing answers: what a peer sees when the
// other host vanishes or a middlebox loses the connection's state. No FIN, no RST,
// no ICMP reaches either end; other connections between the same ports' hosts go on.
//
// Built on nftables through the nft program (Debian package nftables): one table of
// its own per object, named after the process and the object, removed again on
// destruction. Needs CAP_NET_ADMIN. Where either is missing, available() says why and
// callers fall back to what they can do without it.
//
// Threading: one object is used from one thread at a time; it runs nft synchronously,
// so it is not meant to be called on an I/O thread that must stay responsive.
class packet_filter {
public:
    packet_filter();
    ~packet_filter();

    packet_filter(const packet_filter&) = delete;
    packet_filter& operator=(const packet_filter&) = delete;

    // True when this process can install rules; otherwise why says what is missing.
    static bool available(std::string& why);

    // Deletes the tables of processes that are gone without removing theirs (killed by
    // a time-out, crashed): their rules would go on dropping whatever a later process
    // sends to the same ports, which the kernel hands out again. Done before each
    // object's first rule; callers that only suffer from such rules call it too.
    static void removeStale();

    // From now on, drops both directions of the TCP connection between loopback ports
    // portA and portB (each segment is dropped as it arrives, so the sender sees no
    // acknowledgement and retransmits into the void). False, with nft's reason.
    bool dropConnection(unsigned short portA, unsigned short portB, std::string& error);

    // From now on, drops every segment sent to the loopback address (127.0.0.1 or ::1)
    // and port: a connect there gets no answer at all, as to a host that is gone.
    bool dropTo(const std::string& address, unsigned short port, std::string& error);

    // Removes every rule of this object (the connections stay dead: their peers have
    // meanwhile timed out or keep retransmitting into a socket that is gone).
    void clear();

private:
    // Adds rules to this object's table, creating it first when needed.
    bool addRules(const std::string& rules, std::string& error);
    // Runs nft with the script on its standard input; false with nft's output. With
    // output, what nft printed on success.
    static bool runNft(const std::string& script, std::string& error,
                       std::string* output = nullptr);

    std::string table;
    bool created;
};
