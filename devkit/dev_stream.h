#pragma once

#include "dial/dial_stream.h"

// One connection of a development peer, plain TCP or TLS over TCP: the same stream the
// client's dialer hands over, so that the peers' sessions and pumps serve both with
// one read and one write.
typedef dial_stream dev_stream;
