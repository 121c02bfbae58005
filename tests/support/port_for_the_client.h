#pragma once

// A loopback port number to write into what the client or a peer is told to listen on
// (a mapping the gate orders, metrics_listen, a gate the test restarts on the same
// port), where nobody can bind port 0 and report back what the kernel gave.
//
// Why not "bind port 0, close, hand the number on": the number comes from the
// kernel's ephemeral range, and under parallel tests any other port-0 bind on the
// machine may be handed it before the client binds it. So the numbers here lie
// outside that range (/proc/sys/net/ipv4/ip_local_port_range), where the kernel never
// hands out a port of its own choice; each test process walks a slice of them of its
// own (chosen by pid) and skips a number that a bind shows taken.
//
// Threading: any thread.
unsigned short portForTheClient();
