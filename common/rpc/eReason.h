#pragma once

// Result of every call completion and reason of every connection stop. The value
// also travels in the result byte of response frames, so a peer may send any byte:
// the fixed underlying type keeps every received value a valid eReason.
enum eReason : int {
    REASON_OK = 0,               // the call completed with a parsed response
    REASON_CALL_TIMEOUT = 1,     // no response before the call's time-out
    REASON_CLOSED = 2,           // link not up, idle too long, set-up failure or stopped by us
    REASON_CONNECT_FAILED = 3,   // the TCP connect failed
    REASON_READ_ERROR = 4,       // a read failed or the peer closed the link
    REASON_SEND_ERROR = 5,       // a write failed
    REASON_PACKET_TOO_LONG = 7,  // an incoming frame announced a body that is too long
    REASON_UNKNOWN_COMMAND = 8,  // the receiver has no dispatch entry for the command id
};
