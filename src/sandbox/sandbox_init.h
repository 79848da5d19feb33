/* What the sandbox's first process hands the init it executes, shared by both
 * sides: the init is a program of its own (sandbox_init.c), so that no page of
 * the program's memory is in a sandbox. */
#ifndef VELMORA_SANDBOX_INIT_H
#define VELMORA_SANDBOX_INIT_H

/* The init's file name, beside the program's executable. */
#define VELMORA_SANDBOX_INIT_NAME "velmora-sandbox-init"

/* The descriptors it starts with: 0-2 the command's standard streams, the
 * word that tells the parent how the command ended, and the report pipe that
 * gets why the command could not be executed (closed when it was). */
enum { kSandboxInitWordFd = 3, kSandboxInitReportFd = 4, kSandboxInitFirstFree = 5 };

/* A report as the parent reads it: the step that failed, its errno and the
 * folder it met (-1: none). */
struct SandboxInitReport {
    int step;
    int err;
    int which;
};

/* The step a failed execve of the command reports; SandboxEntry::kExec. */
enum { kSandboxInitExecStep = 11 };

#endif
