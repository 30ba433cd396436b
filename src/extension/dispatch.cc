// Dispatch: finding the command a request names in the command maps and calling it.
#include "frame_util.h"
#include "server_extension.h"

namespace {

// Visits the rows with a handler of `pMap` and its base maps, in order, until `match` accepts
// one; gives that row and the parameter-names row after it (or null).
template <class Match>
bool SearchMaps(const COMMAND_MAP* pMap, Match match, const COMMAND_MAP_ENTRY** ppEntry,
                const COMMAND_MAP_ENTRY** ppParamNames) {
  for (; pMap != nullptr; pMap = pMap->pBaseMap) {
    // A map without a count function gives no rows, and the walk goes on to its base map; a
    // derived map's rows are searched before its base's.
    size_t cEntries = pMap->pfnGetEntryCount != nullptr ? pMap->pfnGetEntryCount() : 0;
    for (size_t i = 0; i < cEntries; ++i) {
      const COMMAND_MAP_ENTRY& entry = pMap->pEntries[i];
      // Rows without a handler hold parameter names for the row before them and are never matched
      // themselves.
      if (entry.pfnHandler == nullptr || !match(entry)) continue;
      *ppEntry = &entry;
      // The names row must be the very next row of the same map and have no handler; the last row
      // of a map has none.
      bool bNames = i + 1 < cEntries && pMap->pEntries[i + 1].pfnHandler == nullptr;
      *ppParamNames = bNames ? &pMap->pEntries[i + 1] : nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CServerExtension::FindCommand(const char* pszName, const COMMAND_MAP_ENTRY** ppEntry,
                                   const COMMAND_MAP_ENTRY** ppParamNames) {
  const COMMAND_MAP* pMap = GetCommandMap();
  if (pszName != nullptr) {
    // A named lookup ignores case and matches only rows that take parameters, so a name carried
    // only by a default row is not found.
    return SearchMaps(
        pMap,
        [&](const COMMAND_MAP_ENTRY& e) {
          return e.pszArgTypes != nullptr && e.pszName != nullptr &&
                 frame_util::EqualsNoCase(e.pszName, pszName);
        },
        ppEntry, ppParamNames);
  }
  // With no name, the default command is the first row with no argument types; it is then called
  // through the first row with the same handler that has argument types, so a default with no such
  // row gives false.
  const COMMAND_MAP_ENTRY* pDefault = nullptr;
  const COMMAND_MAP_ENTRY* pUnused = nullptr;
  if (!SearchMaps(
          pMap, [](const COMMAND_MAP_ENTRY& e) { return e.pszArgTypes == nullptr; }, &pDefault,
          &pUnused)) {
    return false;
  }
  return SearchMaps(
      pMap,
      [&](const COMMAND_MAP_ENTRY& e) {
        return e.pfnHandler == pDefault->pfnHandler && e.pszArgTypes != nullptr;
      },
      ppEntry, ppParamNames);
}

DispatchResult CServerExtension::DispatchCommand(CRequestContext* pCtxt, char* pszRequest,
                                                 char* pszCommand) {
  // The stream is made before the request text is checked, so a request with no text still has a
  // stream for its error page.
  pCtxt->m_pOutput = CreateOutputStream();
  if (pCtxt->m_pOutput == nullptr) return DISPATCH_NO_STREAM;
  if (pszRequest == nullptr) return DISPATCH_NO_COMMAND;

  // The lambda captures nothing, so it converts to the IS_COMMAND pointer; the extension travels
  // as pContext.
  auto isCommand = [](const char* pszName, void* pContext) {
    const COMMAND_MAP_ENTRY* pEntry = nullptr;
    const COMMAND_MAP_ENTRY* pParamNames = nullptr;
    return static_cast<CServerExtension*>(pContext)->FindCommand(pszName, &pEntry, &pParamNames);
  };
  REQUEST_TARGET target =
      FindRequestTarget(pszRequest, pszCommand, m_chParamSeparator, isCommand, this);
  const COMMAND_MAP_ENTRY* pEntry = nullptr;
  const COMMAND_MAP_ENTRY* pParamNames = nullptr;
  if (!FindCommand(target.pszName, &pEntry, &pParamNames)) return DISPATCH_NO_COMMAND;
  return CallHandler(pCtxt, pEntry, pParamNames, target.pszParams);
}

DispatchResult CServerExtension::CallHandler(CRequestContext* pCtxt,
                                             const COMMAND_MAP_ENTRY* pEntry,
                                             const COMMAND_MAP_ENTRY* /*pParamNames*/,
                                             char* pszParams) {
  // No row of ours has parameter names, so parameters are always bound by position.
  COMMAND_ARG args[COMMAND_MAX_ARGS] = {};
  DispatchResult nResult = BindParameters(pEntry->pszArgTypes != nullptr ? pEntry->pszArgTypes : "",
                                          pszParams, m_chParamSeparator, args);
  if (nResult != DISPATCH_DONE) return nResult;
  // The handler runs only once every parameter is bound; a status it sets stays in the request
  // block.
  pEntry->pfnHandler(this, pCtxt, args);
  return DISPATCH_DONE;
}
