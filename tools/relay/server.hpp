#pragma once
// `dictova-relay serve`: listens (TLS when given a certificate), answers the hosted-service
// interface, and on SIGTERM or SIGINT stops taking connections, ends its sessions (each settled)
// and returns.

#include "service.hpp"

namespace dictova::relay {

// Runs until stopped; the exit status.
int serve(Service& service);

}  // namespace dictova::relay
