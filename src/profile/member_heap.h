// The heap for buffers that hold member bytes (a member may be a key); not part of the
// public header.
#pragma once

#include <cstddef>

namespace vpn::profile_detail {

// Tests swap these to fail an allocation or to inspect a block as it is released.
extern void *(*member_alloc)(std::size_t size);
extern void (*member_free)(void *p);

}  // namespace vpn::profile_detail
