#pragma once

#include <memory>

#include <boost/function.hpp>

#include "rpc/eReason.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

class RPCConnection;

// Names shared by the RPC transport and its users.
typedef std::shared_ptr<google::protobuf::Message> ProtoMsgPtr;
typedef std::shared_ptr<RPCConnection> RPCConnectionPtr;
typedef std::weak_ptr<RPCConnection> RPCConnectionWeakPtr;
// Completion of a call: the reason, and the parsed response when the reason is REASON_OK.
typedef boost::function<void(eReason, ProtoMsgPtr)> CallResponseFunc;
// Sends the response to one received request; callable from any thread.
typedef boost::function<void(ProtoMsgPtr)> ReplyFunc;
// Handler of one command id initiated by the peer.
typedef boost::function<void(const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc)> EventFunc;
