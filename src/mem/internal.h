// Small helpers shared by the two halves of the chunk manager: allocation and release.
#pragma once
#include <cstdint>

#include "mem/chunk.h"
#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

// Addresses are compared and aligned as unsigned values of pointer width.
inline std::uintptr_t at(const chunk* c) { return Vaddr(c->addr); }
inline std::uintptr_t endof(const chunk* c) { return Vaddr(c->addr) + c->size; }

// A description for a "%s" field: never a null pointer.
inline const char* nm(const char* desc) { return desc ? desc : m_unnamed; }

// Trace lines of the chunk manager are gated by the memory letter.
#define M_TRACE(n, frame, ...) V_TRACEL('M', (n), (frame), __VA_ARGS__)
inline bool Mon(int n) { return Vletter('M', n); }

}  // namespace tulk
