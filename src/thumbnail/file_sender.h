// The client file sender: writes one file's bytes to the client of the current request.
#pragma once

#include <string>

class CRequestContext;

// Writes the whole file at `strPath`, unchanged, through the request block's WriteClient in pieces
// of at most 1,024 bytes. Stops when every byte is taken, when a write fails, or after 100 writes
// in a row that take nothing. Returns true only when every byte of the file was read and taken.
// Returns false, having written nothing, when the file cannot be opened (missing, held by another
// opener), and false when it could not be sent whole: fewer bytes read than its length, a refused
// write, or 100 idle writes (what was taken before stays written: the caller answers with an
// error, never with a cut thumbnail as a success). Throws CFileException when the file's length
// or contents cannot be read and CMemoryException when no buffer can be had; the file is closed
// on every path.
bool SendFileToClient(const std::string& strPath, CRequestContext* pCtxt);
