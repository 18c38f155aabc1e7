#pragma once
// Workflow documents in and out of files: the quick-save file in the working folder, and
// exported / imported files the user picks. Secret settings never reach a file: the quick
// save keeps them in the credential store (one entry per node and setting) and puts them
// back on quick load; an export keeps nothing. Every failure throws calderix::Error with
// its cause, so no caller can report "Saved" for a write that did not happen.
#include <filesystem>
#include <optional>

#include "core/util/secrets.h"
#include "workflow/node_registry.h"

namespace calderix::workflow {

// .cache/workflows/workflow.json in the working folder.
std::filesystem::path quick_save_path();
// The path as the user sees it: ".cache/workflows/workflow.json" joined the platform's way.
std::string quick_save_display_path();

// Writes {nodes, connections} as plain ASCII JSON (indent 2, non-ASCII escaped), the
// folders made when missing; the settings the scrubber blanks go to `secrets` first.
void quick_save(const Json& document, SecretStore& secrets, const NodeTypeSnapshot& types,
                const std::filesystem::path& path = quick_save_path());
// The saved document with its secrets put back; nullopt when there is no saved file.
// Throws for a file that cannot be read or parsed.
std::optional<Json> quick_load(SecretStore& secrets, const std::filesystem::path& path = quick_save_path());

// {version: "1.0", nodes, connections} as UTF-8 JSON (indent 2) at `path` as given, with
// the secrets blanked.
void export_workflow(const Json& document, const std::filesystem::path& path, const NodeTypeSnapshot& types);
// A file's JSON (UTF-8, nesting bounded); throws with the parser's message.
Json read_workflow_file(const std::filesystem::path& path);

}  // namespace calderix::workflow
