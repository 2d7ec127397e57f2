#pragma once
// Admin sessions for the authoring application: POST /api/admin/session (from a loopback peer
// with an allowed Origin) hands out a session cookie and a CSRF token, or the token of the live
// session the cookie already names; GET does the same for a native client; DELETE ends one.
// A session lives 1800 s from creation on the monotonic clock, however active it is.
//
//   router.merge(build_session_router(access));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http/security.hpp"
#include "net/router.hpp"

namespace qm::http {

inline constexpr std::chrono::seconds kAdminSessionLifetime{1800};

// 64 lowercase hexadecimal digits: two version 4 UUIDs from the operating system's random
// source, without hyphens. Used for both session ids and CSRF tokens.
std::string new_session_secret();

// GET and POST /api/admin/session.
boost::asio::awaitable<net::Response> issue_admin_session(const AdminAccess& access, const net::Request& req);
// DELETE /api/admin/session.
boost::asio::awaitable<net::Response> end_admin_session(const AdminAccess& access, const net::Request& req);

// /api/admin/session with GET, POST (issue) and DELETE (end), in that order.
net::Router build_session_router(AdminAccess access);

}  // namespace qm::http
