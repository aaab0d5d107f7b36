#pragma once
// The process-wide threads that run the programs' commands.
//
// A command may outlive the program that started it (a slow sign-in when the
// player quits); its thread belongs to this pool, not to the program, so a
// program can end at once and its late results are simply dropped. The pool
// grows while every thread is busy and is joined when the process exits.

#include <functional>

namespace brelvox::ui {

void run_on_worker(std::function<void()> job);

}  // namespace brelvox::ui
