#pragma once
// Undo for an installation that fails part-way: while a journal is open,
// every step that changes the machine (a folder made, an executable copied, a
// service created) leaves its undo here, and the main registry key is kept as
// it was. A refusal that ends the process (fatal) then undoes the steps in
// reverse and puts the registry key back, so no half-done installation is
// left behind.

#include <functional>

namespace InstallJournal {

// Opens the journal: snapshots the main key and arms the undo on fatal and
// on SIGINT, SIGTERM and SIGHUP (from here on taken by a thread of the
// journal, which undoes, restores the terminal and then ends the process
// with the signal's status).
void begin();
bool isOpen();
// Called on undo, last recorded first. Ignored when no journal is open.
void addUndo(std::function<void()> undo);
// Called when the installation completes (e.g. dropping a kept old file).
void addCommitStep(std::function<void()> step);
// The installation completed: runs the commit steps, forgets the undo.
void commit();
// Undoes everything recorded and restores the main key.
void rollback();

}  // namespace InstallJournal
