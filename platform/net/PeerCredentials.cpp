// The owner of a local peer's socket, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG with an inet_diag request for one exact TCP socket).

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Tcp.h"

namespace platform::net {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The address as the 4 words of an inet_diag socket id; false when it is not numeric.
bool DiagAddress(const std::string& text, int family, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  return inet_pton(family, text.c_str(), words) == 1;
}

class TNetlinkSocket {
 public:
  TNetlinkSocket() : FFd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~TNetlinkSocket() {
    if (FFd >= 0) close(FFd);
  }
  TNetlinkSocket(const TNetlinkSocket&) = delete;
  TNetlinkSocket& operator=(const TNetlinkSocket&) = delete;
  int Fd() const { return FFd; }

 private:
  int FFd;
};

}  // namespace

std::optional<std::uint32_t> LocalPeerUid(const TConnection& connection, std::string* error) {
  const int family = connection.PeerAddress().find(':') == std::string::npos ? AF_INET : AF_INET6;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its own end is our peer, its far end is us.
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(connection.PeerPort());
  id.idiag_dport = htons(connection.LocalPort());
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!DiagAddress(connection.PeerAddress(), family, id.idiag_src) ||
      !DiagAddress(connection.LocalAddress(), family, id.idiag_dst)) {
    SetError(error, "not a numeric address: " + connection.PeerAddress() + " / " + connection.LocalAddress());
    return std::nullopt;
  }

  TNetlinkSocket diag;
  if (diag.Fd() < 0) {
    SetError(error, std::string("cannot open the socket diagnostics: ") + std::strerror(errno));
    return std::nullopt;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.Fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    SetError(error, std::string("cannot ask the socket diagnostics: ") + std::strerror(errno));
    return std::nullopt;
  }
  // The kernel answers at once; the wait only guards against a kernel that never does.
  pollfd waiter{diag.Fd(), POLLIN, 0};
  if (poll(&waiter, 1, 2000) <= 0) {
    SetError(error, "no answer from the socket diagnostics");
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = recv(diag.Fd(), answer, sizeof answer, 0);
  if (got < 0) {
    SetError(error, std::string("cannot read the socket diagnostics: ") + std::strerror(errno));
    return std::nullopt;
  }
  int length = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      SetError(error, std::string("the peer's socket is not known here: ") + std::strerror(-failure->error));
      return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel matched the exact four-tuple, but a check costs nothing.
    if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport) continue;
    // A socket its process has closed has no owner any more: the kernel then
    // reports user 0, which must not pass for root.
    if (found->idiag_inode == 0) {
      SetError(error, "the peer closed its socket before its user could be read");
      return std::nullopt;
    }
    return found->idiag_uid;
  }
  SetError(error, "the socket diagnostics did not describe the peer's socket");
  return std::nullopt;
}

}  // namespace platform::net
