#pragma once
// A cart pipe opened as a file with FILE_FLAG_OVERLAPPED (the emulator's named
// pipe, or the cart driver's pipe): every transfer waited for with the
// time-out and cancelled when it runs out, so nothing is left in flight.
#include "vandrel/link/cart_link.h"

#include <memory>

#include <windows.h>

namespace vandrel {

// Owns the handle. With drain, bytes a previous host left unread are read
// away first, so they are not taken for answers.
std::unique_ptr<CartPipe> makeOverlappedPipe(HANDLE handle, bool drain);

} // namespace vandrel
