/*
 * Finds the build id of the loaded SpiderMonkey library in that library's own ELF notes and joins
 * it to the version text as the library's identity. LibraryBuildId walks the loaded objects once
 * per process and keeps the result. Both public functions ask it first, so without a build id no
 * identity is given and no compiled form is offered.
 */
#include "jsengine/JSSelfHosted.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <string>

#include <js/Initialization.h>
#include <jsapi.h>

namespace markvm {

namespace {

struct CBuildIdSearch {
  uintptr_t address;  // the address of a function of the library looked for
  std::string id;
};

// The NT_GNU_BUILD_ID note of the loaded object that holds `address`.
int FindBuildId(struct dl_phdr_info* info, size_t, void* data) {
  CBuildIdSearch* search = static_cast<CBuildIdSearch*>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    holds = segment.p_type == PT_LOAD && search->address >= from && search->address < from + segment.p_memsz;
  }
  // Zero sends dl_iterate_phdr on to the next loaded object, any other result ends the walk.
  if (!holds) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    const char* end = at + segment.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr)* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes, so a descriptor of 18 bytes takes 20.
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      const char* next = desc + ((note->n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0 &&
          note->n_descsz > 0) {
        search->id.assign(desc, note->n_descsz);
        return 1;
      }
      at = next;
    }
  }
  // The right object was found without a build id: the walk ends and the id stays empty.
  return 1;
}

const std::string& LibraryBuildId() {
  static const std::string id = [] {
    CBuildIdSearch search{reinterpret_cast<uintptr_t>(&JS_GetImplementationVersion), std::string()};
    dl_iterate_phdr(&FindBuildId, &search);
    return search.id;
  }();
  return id;
}

}  // namespace

bool JSSelfHostedBuildId(JS::BuildIdCharVector* out) {
  const std::string& id = LibraryBuildId();
  if (id.empty()) return false;
  const char* version = JS_GetImplementationVersion();
  return out->append(version, strlen(version)) && out->append('/') && out->append(id.data(), id.size());
}

JS::SelfHostedCache JSSelfHostedStencil() {
  if (kSelfHostedStencilSize == 0 || LibraryBuildId().empty()) return JS::SelfHostedCache();
  return JS::SelfHostedCache(kSelfHostedStencil, kSelfHostedStencilSize);
}

}  // namespace markvm
