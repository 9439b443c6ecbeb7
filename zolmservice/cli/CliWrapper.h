// What the command line needs beyond Debian's libcli, built on its public
// API only:
// - process modes, shown as "(name)" in the prompt;
// - removal of one given node of the command tree (libcli removes top-level
//   commands by name only, and leaves a parent's first-child link behind);
// - the built-ins of this command line: no "enable", "disable" or
//   "configure terminal", and an "exit" that returns from any mode straight
//   to the exec mode (stock libcli steps from a configuration mode above 1
//   to mode 1) and ends the session in the exec mode.
#pragma once

#include <libcli.h>

// Sets the session's mode; below -1 the mode text becomes "(name)" (cut to
// 64 bytes with the parentheses), other modes keep the text they have.
void cli_set_processmode(struct cli_def* cli, int mode, const char* name);
// Unlinks `node` from the list that holds it (the top level or the children
// of any command) and frees it with its children; a node found nowhere is
// left alone. CLI_OK, or CLI_ERROR when the node was not found.
int cli_unregister_command2(struct cli_def* cli, struct cli_command* node);

namespace zolm {
namespace zolmservice {

// Replaces libcli's own built-ins as the file comment says. CLI_OK.
int ZOLMCliSetBuiltins(struct cli_def* cli);
// True when `node` is in the tree.
bool ZOLMCliHasNode(struct cli_def* cli, struct cli_command* node);
// Called while `command` runs: a command that takes a password in its
// words ("useradd", "passwd", "cluster-channel auth") leaves the session's
// history, where libcli put its line before running it. True when it did.
bool ZOLMCliForgetSecretLine(struct cli_def* cli, const char* command);

}  // namespace zolmservice
}  // namespace zolm
