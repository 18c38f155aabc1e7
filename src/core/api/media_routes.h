#pragma once
// Route families over subsystem services: the transcript route, the provider, speech and
// video routes, and the download, merge and search routes. Each registers its handlers by
// id (route_families.cpp calls them). Every handler here blocks on an outside service or a
// child program, so none is "quick": they run on the API's worker pool.
namespace calderix::api {

class ApiApp;

void register_transcript_routes(ApiApp& app);
void register_provider_routes(ApiApp& app);
void register_media_routes(ApiApp& app);

}  // namespace calderix::api
