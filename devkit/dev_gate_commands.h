#pragma once

#include <string>
#include <vector>

#include "dev_gate_protocol.h"

// The development gate's operator command language: one command per line, each
// answered with one line, "ok VERB" or "error ...". An empty line gets no answer.
//   push USER TEXT...                         a pushed message
//   logout USER DESCRIPTION...                a forced logout
//   listen USER PUBLICPORT LOCALIP LOCALPORT  open a mapping (opttype 1)
//   unlisten USER PUBLICPORT                  close it (opttype 0)
//   order USER OPTTYPE PUBLICPORT             a listen order with any opttype
//   drop                                      close every client link
//   refuse USER CODE                          answer USER's logins with CODE (0 undoes)
//   startconn grant|refuse CODE|empty|silent|external PREFIX
//   startconn delay MS                        answer each one MS after it came (0: at once)
//
// Threading: runs on the gate's I/O thread, as the protocol it drives does.
class dev_gate_commands {
public:
    explicit dev_gate_commands(dev_gate_protocol& protocol);

    dev_gate_commands(const dev_gate_commands&) = delete;
    dev_gate_commands& operator=(const dev_gate_commands&) = delete;

    // Runs one command line and returns its answer; empty for an empty line.
    std::string run(const std::string& line);

private:
    std::string cmdPush(const std::vector<std::string>& words, const std::string& line);
    std::string cmdLogout(const std::vector<std::string>& words, const std::string& line);
    std::string cmdListen(const std::vector<std::string>& words);
    std::string cmdUnlisten(const std::vector<std::string>& words);
    std::string cmdOrder(const std::vector<std::string>& words);
    std::string cmdDrop();
    std::string cmdRefuse(const std::vector<std::string>& words);
    std::string cmdStartconn(const std::vector<std::string>& words);

    dev_gate_protocol& protocol;
};
