/*
 * Switches modes, edits the command tree and clears password lines on one libcli session. Commands
 * form sibling lists joined by `next` and `previous`, with `children` below them. Contains
 * searches that tree by address, without reading the node it looks for, before anything is
 * unlinked.
 */
#include "zolmservice/cli/CliWrapper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Contains(struct cli_command* list, struct cli_command* node) {
  for (struct cli_command* c = list; c; c = c->next) {
    if (c == node) return true;
    if (c->children && Contains(c->children, node)) return true;
  }
  return false;
}

int ExitToExecMode(struct cli_def* cli, const char* /*command*/, char** /*argv*/, int /*argc*/) {
  if (cli->mode == MODE_EXEC) {
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    return CLI_QUIT;
  }
  cli_set_configmode(cli, MODE_EXEC, nullptr);
  return CLI_OK;
}

}  // namespace

void cli_set_processmode(struct cli_def* cli, int mode, const char* name) {
  if (!cli) return;
  // cli_set_configmode also rebuilds the shortest unique prefixes.
  cli_set_configmode(cli, mode, nullptr);
  // Set after the mode change, because cli_set_configmode writes a mode text of its own. Mode -2
  // with name "app" shows "(app)", a null name "()"; a name over 61 characters loses the closing
  // parenthesis.
  if (mode < MODE_ANY) {
    char text[64];
    snprintf(text, sizeof(text), "(%s)", name ? name : "");
    cli_set_modestring(cli, text);
  }
}

int cli_unregister_command2(struct cli_def* cli, struct cli_command* node) {
  if (!cli || !node || !Contains(cli->commands, node)) return CLI_ERROR;
  if (cli->commands == node) cli->commands = node->next;
  if (node->parent && node->parent->children == node) node->parent->children = node->next;
  if (node->previous) node->previous->next = node->next;
  if (node->next) node->next->previous = node->previous;
  // cli_unregister_all follows `next` from the node it is given, so a link left here would free
  // the following siblings too.
  node->next = nullptr;
  node->previous = nullptr;
  // Alone now: libcli frees it (and its children) without touching a list.
  cli_unregister_all(cli, node);
  return CLI_OK;
}

namespace zolm {
namespace zolmservice {

int ZOLMCliSetBuiltins(struct cli_def* cli) {
  cli_unregister_command(cli, "enable");
  cli_unregister_command(cli, "disable");
  cli_unregister_command(cli, "configure");
  cli_unregister_command(cli, "exit");
  cli_register_command(cli, nullptr, "exit", ExitToExecMode, PRIVILEGE_PRIVILEGED, MODE_ANY, "Exit from current mode");
  return CLI_OK;
}

bool ZOLMCliHasNode(struct cli_def* cli, struct cli_command* node) {
  return cli && node && Contains(cli->commands, node);
}

bool ZOLMCliForgetSecretLine(struct cli_def* cli, const char* command) {
  static const char* const kWithSecret[] = {"useradd", "passwd", "cluster-channel auth"};
  bool secret = false;
  for (const char* name : kWithSecret) secret = secret || (command && strcmp(command, name) == 0);
  if (!cli || !secret) return false;
  // The newest entry is the line being run (libcli adds it first).
  for (int i = MAX_HISTORY - 1; i >= 0; --i) {
    if (!cli->history[i]) continue;
    free(cli->history[i]);
    cli->history[i] = nullptr;
    return true;
  }
  return false;
}

}  // namespace zolmservice
}  // namespace zolm
