#pragma once
// Durable small-file replacement: the content reaches the disk before the new name does, so a power
// loss leaves either the old file or the whole new one, never an empty or half-written file.

#include <string>
#include <string_view>

#include "comum/erro.h"

namespace voq::plataforma {

// Writes `bytes` to `caminho` (created, or truncated when it exists; owner-only permission bits
// where the file system keeps them) and flushes it to the disk (fsync / FlushFileBuffers) before
// returning. On any failure the file is removed, so that a full disk leaves no empty file behind.
// Errors read "open PATH: ...", "write PATH: ..." or "sync PATH: ...".
Erro gravarDuravel(const std::string& caminho, std::string_view bytes);

// Moves `origem` over `destino` in one step, replacing it, and makes the move itself durable:
// Linux fsyncs the folder afterwards; Windows moves with MOVEFILE_WRITE_THROUGH. A failure of the
// folder sync is not reported: the move has happened and the content is already on the disk.
// Errors read "rename ORIGEM: ...".
Erro trocarDuravel(const std::string& origem, const std::string& destino);

}  // namespace voq::plataforma
