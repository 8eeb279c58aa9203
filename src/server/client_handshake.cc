// The server's side of a handshake, one step at a time: the checks on the request, the
// client's addresses, the session keys, the response, and the bookkeeping that makes
// the connection a client. A step that refuses says why; the connection is dropped
// with that reason and gives back what earlier steps took.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "server/loop.h"
#include "transport/transport.h"

namespace vpn {

namespace {

int refuse(std::string *why, std::string text) {
  *why = std::move(text);
  return -1;
}

}  // namespace

void Server::handshake(Conn &c, std::uint8_t type, const std::uint8_t *payload, std::size_t len) {
  ClientRequest req;
  SessionKeys keys;
  ResponseFields f;
  std::uint8_t packet[HS_PACKET_MAX];
  std::size_t plen = 0;
  std::string why;
  if (check_request(type, payload, len, &req, &why) != 0 || assign_address(c, req, &why) != 0 ||
      derive_keys(req, &keys, &f, &why) != 0 || build_response(c, req, &f, packet, &plen, &why) != 0 ||
      establish(c, keys, packet, plen, &why) != 0)
    return drop(c.id, why);
  if (workers_ == 1)
    log_.info("handshake accepted from %s (session %d, %zu client(s))", c.peer.c_str(), c.slot,
              established_.load());
  else  // sessions are numbered per loop
    log_.info("handshake accepted from %s (loop %zu, session %d, %zu client(s))", c.peer.c_str(), index_, c.slot,
              established_.load());
  log_.info("client %s assigned_ip=%s%s%s", c.peer.c_str(), f.assigned_ip.c_str(),
            f.assigned_ip6.empty() ? "" : " assigned_ip6=", f.assigned_ip6.c_str());
}

int Server::check_request(std::uint8_t type, const std::uint8_t *payload, std::size_t len, ClientRequest *req,
                          std::string *why) {
  if (type != FRAME_TYPE_HANDSHAKE || len > HS_PACKET_MAX)
    return refuse(why, "unexpected handshake frame type=" + std::to_string(type) + " len=" + std::to_string(len));
  char report[8192];
  report[0] = '\0';
  std::size_t rlen = 0;
  int rc = hs_packet_parse(key_.data(), payload, len, report, sizeof report, &rlen);
  report[std::min(rlen, sizeof report - 1)] = '\0';
  if (rc != 0) return refuse(why, std::string("packet rejected: ") + (report[0] != '\0' ? report : std::to_string(rc)));
  if (server_check_request(report, req, why) != 0) return -1;
  int fresh = 0;
  {
    std::lock_guard<std::mutex> lock(sh_.seen_mu);
    fresh = sh_.seen_keys.remember(req->eph_pub_c);
  }
  if (fresh < 0) return refuse(why, "out of memory for the replay filter");
  if (fresh == 0) return refuse(why, "eph_pub_c seen before (a replayed request)");
  return 0;
}

int Server::assign_address(Conn &c, const ClientRequest &req, std::string *why) {
  // Taken, not only checked: another loop may be taking the last seat at the same time.
  if (!sh_.take_seat(cfg_.max_clients))
    return refuse(why, "server full (max_clients=" + std::to_string(cfg_.max_clients) + ")");
  c.seated = true;  // drop() gives it back from here on
  c.session_id = req.session_id;
  int want = req.desired_ip4 != 0 ? pool_.index_of4(req.desired_ip4) : -1;
  if (want < 0 && req.has_desired_ip6 && cfg_.has_subnet6) want = pool_.index_of6(cfg_.subnet6, req.desired_ip6);
  const std::vector<std::string> keys = pool_keys(c);
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(sh_.pool_mu);
    index = pool_.acquire(want, keys);
  }
  if (index < 0) return refuse(why, "address pool exhausted");
  c.pool_index = index;  // drop() gives it back from here on
  return 0;
}

void Server::release_address(const Conn &c) {
  const auto index = static_cast<std::size_t>(c.pool_index);
  if (c.established && sessions_.authenticated(c.slot)) {
    const std::vector<std::string> keys = pool_keys(c);
    std::lock_guard<std::mutex> lock(sh_.pool_mu);
    return pool_.release(index, keys);
  }
  // Never shown to hold the keys: maybe a recorded request sent again, which claims a real
  // client's session id. Its address is remembered only for the host it came from, and
  // only where that host has none yet, so a real client at that host gets back the address
  // it already uses, and no one else's memory moves.
  std::vector<std::string> host;
  if (!c.peer_host.empty()) host.push_back("host:" + c.peer_host);
  std::lock_guard<std::mutex> lock(sh_.pool_mu);
  pool_.release(index, host, false);
}

int Server::derive_keys(const ClientRequest &req, SessionKeys *keys, ResponseFields *f, std::string *why) {
  SecretArray<HS_EPH_KEY_LEN> eph_secret;
  SecretArray<HS_EPH_KEY_LEN> shared;
  std::uint8_t eph_pub[HS_EPH_KEY_LEN];
  randombytes_buf(f->session_id, sizeof f->session_id);
  if (hs_ephemeral_keypair(eph_secret.data(), eph_pub) != 0) return refuse(why, "cannot make an ephemeral key pair");
  if (hs_ecdh_shared(eph_secret.data(), req.eph_pub_c, shared.data()) != 0)
    return refuse(why, "unusable eph_pub_c (low-order key)");
  wipe(eph_secret.data(), eph_secret.size());
  int rc = dc_derive_session_keys_v2(shared.data(), key_.data(), f->session_id, req.eph_pub_c, eph_pub,
                                     keys->c2s.data(), keys->s2c.data());
  wipe(shared.data(), shared.size());
  if (rc != 0) return refuse(why, "key derivation failed");
  if (hs_key_to_base64(eph_pub, f->eph_pub_s) != 0) return refuse(why, "cannot encode eph_pub_s");
  return 0;
}

int Server::build_response(const Conn &c, const ClientRequest &req, ResponseFields *f, std::uint8_t *packet,
                           std::size_t *plen, std::string *why) {
  std::memcpy(f->eph_pub_c, req.eph_pub_c_text, sizeof f->eph_pub_c);
  f->assigned_ip = ip4_of(c.pool_index);
  if (cfg_.has_subnet6) f->assigned_ip6 = ip6_of(c.pool_index);
  f->keepalive_interval = cfg_.keepalive_interval;
  f->keepalive_timeout = cfg_.keepalive_timeout;
  f->dns = cfg_.dns;
  std::string text = server_response_text(*f);
  int rc = hs_packet_build(key_.data(), text.c_str(), packet, HS_PACKET_MAX, plen, 0);
  if (rc != 0) return refuse(why, "cannot build the response (rc=" + std::to_string(rc) + ")");
  return 0;
}

int Server::establish(Conn &c, const SessionKeys &keys, const std::uint8_t *packet, std::size_t plen,
                      std::string *why) {
  std::uint64_t now = now_s();
  int slot = sessions_.add(keys.c2s.data(), keys.s2c.data(), now);
  if (slot < 0) return refuse(why, "out of memory for the session");
  c.slot = slot;  // drop() frees it from here on
  if (net_send_frame(c.fd.get(), FRAME_TYPE_HANDSHAKE, packet, plen) != 0)
    return refuse(why, "cannot send the response");
  c.established = true;
  pending_.remove(c.id);
  owner_[static_cast<std::size_t>(c.pool_index)] = c.id;
  c.next_keepalive = now + cfg_.keepalive_interval;
  return 0;
}

}  // namespace vpn
