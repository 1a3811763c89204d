// The chunk manager: zeroed, aligned areas in one address-sorted list.
#pragma once
#include <cstdint>

namespace tulk {

// Declares the record kept for each memory area and the calls that hand areas out, take them back
// and resize them. Records are linked through next in address order, which lets a release find the
// neighbours it can join. A record emptied by a join moves to freechunks, while addresses that
// could not be released collect on badchunks.
enum : unsigned { CH_FREE = 1, CH_ALLOC = 2, CH_MALLOC = 4 };

struct chunk {
    char* addr;
    // Unsigned, so a joined chunk can exceed INT_MAX.
    uint32_t size;
    int algn;
    unsigned flags;
    chunk* next;
    char desc[16];
};

extern chunk* chunklist;
extern chunk* freechunks;
extern int multchunks;
extern int memalignsize;
extern int memminsize;
extern const std::uintptr_t maxaddr;
extern chunk* chkchp;
extern chunk* badchunks;

std::uintptr_t MemAlign(std::uintptr_t x, std::uintptr_t a);
void* getachunk(int size, int align, const char* desc);
chunk* getheader(const char* desc);
void addchunk(chunk* c, const char* desc);
chunk* hdrchunk(const void* addr);
chunk* newchunk(uint32_t need, const char* desc);
chunk* splitchunk(chunk* c, uint32_t n, const char* desc);
void dmpchunk(const chunk* c, const char* unused);
void dmpchunklist();

int relchunk(void* addr, const char* desc);
chunk* mrgchunk(chunk* c, const char* desc);
int freechunk(void* addr, int size, const char* desc);
void* sizchunk(void* addr, int oldsize, int newsize, const char* desc);
int chkchunk(const void* addr, const char* desc);
chunk* badchunk(void* addr, const char* desc);

}  // namespace tulk
