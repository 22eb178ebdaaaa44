#pragma once

namespace halvenor::support {

// The main thread reads status files of up to 64 KiB every minute and at every focus; their parse
// briefly needs a few hundred KiB. With glibc's defaults those blocks are mapped and unmapped, or the
// heap's top is given back and faulted in again, on every read: page faults that cost several times the
// parse. Keeping up to 1 MiB of freed heap for reuse removes them. Called once, first thing in main.
void keep_freed_heap_for_reuse() noexcept;

}  // namespace halvenor::support
