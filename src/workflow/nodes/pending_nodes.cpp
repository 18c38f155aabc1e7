// Descriptions of the built-in node types whose behaviour lands with later work. Each
// description is the final one (ports, fields, defaults); only the factory changes when
// the node's own class arrives: move its family function into the node's file and swap
// UnavailableNode for the class.
#include <fmt/format.h>

#include "workflow/nodes/node_family.h"

namespace calderix::workflow {

// Ignores the inputs and the context and puts kNotAvailable on a single port, picked from the
// type's own outputs list, so one class can serve every type built through pending().
Json UnavailableNode::execute(const Json&, NodeContext&) {
  Json out = Json::object();
  // Ports are tried in declared order, so the order of outputs in each description below decides
  // where the value lands: "videos" for video_list, "result" for browser_control. A type with no
  // port besides "success" would get an empty object.
  for (const auto& p : outputs) {
    // The browser types describe "success" as a flag, so a value put there could be taken for the
    // outcome of a real run.
    if (p.name == "success") continue;
    out[p.name] = kNotAvailable;
    // One port is enough to carry the value. The remaining ports stay out of the result altogether
    // instead of being set to null.
    break;
  }
  // The value travels as an ordinary result: nothing here throws or builds a failure, so a
  // connected node may receive it in place of real data.
  return out;
}

namespace {

using P = PortType;

// Gives a finished description the UnavailableNode factory and makes it shared and const. The
// ports and fields must therefore be complete before the call, and the caller's local is moved
// from afterwards.
NodeTypePtr pending(NodeTypeInfo info) { return describe<UnavailableNode>(std::move(info)); }

// Takes the field by value, so it can wrap a field built in place inside an initializer list. It
// sets hint_text alone and leaves the rest of the field untouched; the browser types below use
// with_hint instead.
ConfigField with_hint_text(ConfigField f, std::string hint) {
  f.hint_text = std::move(hint);
  return f;
}

// ---- video list and search -------------------------------------------------------------

void video_source_types(NodeTypeList& out) {
  // Both video source types offer these same three ports, so one list is built and copied into
  // each. A port added here appears on both types, and "videos" must stay first to receive the
  // value of UnavailableNode.
  std::vector<PortSpec> outs{out_port("videos", P::Json, "List of video objects"),
                             out_port("count", P::Text, "Total number of videos"),
                             out_port("output", P::Text, "Status message")};
  auto list = type_info("video_list", "VideoListNode", "Get User Videos", "Fetch list of videos from a user/channel.",
                   "🎥", "Input", "videoList");
  // Copied rather than moved, because the search type below still needs the list.
  list.outputs = outs;
  // The dropdown defaults (youtube, newest, all) each appear among their own choices; keep that
  // true when a choice is renamed. The custom_days field is declared whatever time_filter holds,
  // with 7 as its starting value.
  list.fields = {
      dropdown_field("platform", "Platform", "youtube", {"youtube", "tiktok"}),
      with_hint_text(text_field("identifier", "Identifier (Handle/ID)"), "@username or channel_id"),
      number_field("limit", "Limit", 10),
      dropdown_field("order", "Order", "newest", {"newest", "oldest", "popular"}),
      text_field("keyword", "Keyword Filter (Optional)"),
      dropdown_field("time_filter", "Time Filter", "all",
                     {"all", "today", "3_days", "1_week", "1_month", "1_year", "custom"}),
      number_field("custom_days", "Custom Days (if Custom selected)", 7),
  };
  // Moving is fine here because list is not used again; the search type starts from its own
  // type_info.
  out.push_back(pending(std::move(list)));

  auto search = type_info("youtube_search", "YouTubeSearchNode", "Video Search (API)",
                     "Search videos from platforms using local API", "🔍", "Input", "");
  search.outputs = outs;
  // This platform list is separate from the one in video_list: twitch and bilibili are choices
  // here but not there, so a new platform has to be added to each list that should offer it.
  search.fields = {
      dropdown_field("platform", "Platform", "youtube", {"youtube", "tiktok", "twitch", "bilibili"}),
      with_hint_text(text_field("query", "Search Query / Keyword"), "Enter search keyword or tag"),
      number_field("limit", "Limit", 10),
  };
  out.push_back(pending(std::move(search)));
}

// ---- local-API media nodes -------------------------------------------------------------

NodeTypePtr video_download_type() {
  // The family functions that describe one type return it, and pending_node_types() appends it;
  // those that describe several take the list and append to it themselves.
  auto i = type_info("video_download", "VideoDownloadNode", "Video Download",
                "Downloads from 1000+ sites: YouTube, TikTok, Facebook, Instagram, etc.", "📥", "Input",
                "videoDownload");
  // The fourth argument of in_port is left out, so its default of true marks this port as
  // required.
  i.inputs = {in_port("url", P::Text, "Video URL(s) from any platform - YouTube, TikTok, Vimeo, etc.")};
  // Both ports are typed Json rather than Text or Video because, as their descriptions say, each
  // may carry one value or several.
  i.outputs = {out_port("video_path", P::Json, "Downloaded video/audio file path(s)"),
               out_port("video_id", P::Json, "Video ID(s)")};
  // The output folder has no default of its own here, unlike the format (mp4) and the quality
  // (720p).
  i.fields = {
      folder_field("output_folder", "Output Folder (Optional)"),
      dropdown_field("format", "Format", "mp4", {"mp4", "mp3"}),
      dropdown_field("quality", "Quality", "720p", {"360p", "480p", "720p", "1080p"}),
  };
  return pending(std::move(i));
}

NodeTypePtr transcript_type() {
  auto i = type_info("transcript", "TranscriptNode", "Transcript", "Extract transcript/subtitles from YouTube video", "📝",
                "Input", "transcript");
  // Declared as Text although the description also allows a list of IDs, so the port type alone
  // does not tell a class which shape it will get.
  i.inputs = {in_port("video_id", P::Text, "YouTube video ID or list of IDs")};
  // The only output, so it is also the port that UnavailableNode fills.
  i.outputs = {out_port("transcript", P::Json, "Transcript text (or list of transcripts)")};
  // The format is limited to three choices, while the language is free text that starts as "en".
  i.fields = {
      dropdown_field("format", "Format", "txt", {"txt", "srt", "json"}),
      text_field("language", "Language", "en"),
  };
  return pending(std::move(i));
}

NodeTypePtr tts_type() {
  auto i = type_info("tts", "TTSNode", "TTS Generator", "Generate audio from text using AI voices", "🔊", "Output", "tts");
  i.inputs = {in_port("text", P::Text, "Text to convert to speech")};
  // While the type is pending, kNotAvailable arrives on this Audio port, where a connected node
  // would expect a file path.
  i.outputs = {out_port("audio_path", P::Audio, "Generated audio file path")};
  // The voice is free text shared by all five providers; its default, en-US-AriaNeural, is paired
  // with the default provider, edge. Changing one default calls for a look at the other.
  i.fields = {
      dropdown_field("provider", "Provider", "edge", {"edge", "openai", "elevenlabs", "gemini", "minimax"}),
      text_field("voice", "Voice", "en-US-AriaNeural"),
      password_field("api_key", "API Key (if needed)"),
  };
  return pending(std::move(i));
}

NodeTypePtr ffmpeg_merge_type() {
  auto i = type_info("ffmpeg_merge", "FFmpegMergeNode", "FFmpeg Merge",
                "Combine multiple video and audio files into a single video", "🔀", "Output", "ffmpegMerge");
  // The video list is required; the false on audio_paths makes the audio list optional, so a merge
  // can be set up from videos alone.
  i.inputs = {in_port("video_paths", P::Json, "List of video file paths"),
              in_port("audio_paths", P::Json, "List of audio file paths", false)};
  i.outputs = {out_port("output_path", P::Video, "Merged output file path")};
  // The file name default carries its extension, and a crossfade of 0 seconds is the starting
  // value.
  i.fields = {
      folder_field("output_folder", "Output Folder (Optional)"),
      text_field("output_filename", "Output Filename", "merged_output.mp4"),
      number_field("crossfade", "Crossfade (seconds)", 0),
  };
  return pending(std::move(i));
}

// ---- AI and speech -----------------------------------------------------------------------

NodeTypePtr script_generator_type() {
  auto i = type_info("script_generator", "ScriptGeneratorNode", "Script Generator",
                "Generate video scripts from text or video", "🎬", "AI", "scriptGenerator");
  // All three inputs are optional, because a script may start from a text or from a video. The
  // port flags therefore never demand a source, and the case where neither is connected is left to
  // the node's class.
  i.inputs = {in_port("text", P::Text, "Text content for script", false),
              in_port("video_path", P::Any, "Video file to analyze", false),
              in_port("characters", P::Json, "List of characters (optional)", false)};
  // "script_json" comes first and so receives the value of UnavailableNode; title and scene_count
  // are then missing from the result.
  i.outputs = {out_port("script_json", P::Json, "Generated script as JSON"), out_port("title", P::Text, "Script title"),
               out_port("scene_count", P::Text, "Number of scenes")};
  // The choices are plain strings that also serve as stored values, so renaming one such as
  // "Prompt Line" affects workflows saved with the old text. The min_scenes field is declared for
  // every scene_count_mode, starting at 5.
  i.fields = {
      password_field("api_key", "API Key (Gemini/DeepSeek)"),
      dropdown_field("model", "AI Model", "gemini-2.5-flash",
                     {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-pro", "deepseek-chat", "deepseek-reasoner"}),
      dropdown_field("visual_style", "Visual Style", "Default",
                     {"Default", "Studio Ghibli Animation", "Disney Pixar 3D Animation", "Hyper-realistic sci-fi",
                      "90s Anime Style", "Cyberpunk Neon", "Pixel Art", "Watercolor Painting", "Cartoonish",
                      "Cinematic", "Donghua", "Gothic Animation", "Minimalist"}),
      dropdown_field("character_style", "Character Style", "Default",
                     {"Default", "Realistic", "Anime", "Chibi", "Cartoon", "Stick Figure", "3D Model", "Pixel Art"}),
      dropdown_field("aspect_ratio", "Aspect Ratio", "9:16", {"9:16", "16:9", "1:1", "4:5", "Auto"}),
      dropdown_field("audio_mode", "Audio Mode", "narrator", {"narrator", "dialogue"}),
      dropdown_field("scene_count_mode", "Scene Count", "auto", {"auto", "calculated", "min"}),
      number_field("min_scenes", "Min Scenes", 5),
      dropdown_field("subtitle_language", "Language (None = Silent)", "English",
                     {"None", "English", "Vietnamese", "Japanese", "Korean", "Chinese", "Spanish", "French"}),
      dropdown_field("output_format", "Screen Output Format", "Prompt Line",
                     {"Prompt Line", "TOON Format", "JSON Object"}),
  };
  return pending(std::move(i));
}

NodeTypePtr gemini_tts_type() {
  // A type separate from tts, with its own id, voices and category ("Processing" rather than
  // "Output"), so edits to one do not carry over to the other.
  auto i = type_info("gemini_tts", "GeminiTTSNode", "Gemini TTS", "Text-to-Speech using Gemini 2.5 Flash", "🎙️",
                "Processing", "geminiTts");
  i.inputs = {in_port("text", P::Text, "Text to convert to speech")};
  i.outputs = {out_port("audio_path", P::Audio, "Generated WAV file path")};
  // The default directory is a relative path, so where it ends up depends on what the node's class
  // resolves it against.
  i.fields = {
      password_field("api_key", "Gemini API Key"),
      dropdown_field("voice", "Voice", "Kore", {"Puck", "Charon", "Fenrir", "Zephyr", "Kore", "Aoede"}),
      text_field("output_dir", "Output Directory", ".cache/workflow_audio"),
  };
  return pending(std::move(i));
}

// ---- browser automation -----------------------------------------------------------------

constexpr const char* kSampleCommands =
    "[\n"
    "  {\"action\": \"navigate\", \"params\": {\"url\": \"https://www.google.com\"}},\n"
    "  {\"action\": \"wait\", \"selector\": \"input[name=q]\", \"params\": {\"timeout\": 5000}},\n"
    "  {\"action\": \"type\", \"selector\": \"input[name=q]\", \"params\": {\"text\": \"Hello World\"}},\n"
    "  {\"action\": \"click\", \"selector\": \"input[type=submit]\"}\n"
    "]";

// Appends the three browser types. Each one declares "success" after its data port, so the skip in
// UnavailableNode::execute makes no difference to which port is filled.
void browser_types(NodeTypeList& out) {
  auto control = type_info("browser_control", "BrowserControlNode", "Browser Control",
                      "Send JSON commands to browser extension", "🌐", "Automation", "browserControl");
  // Both ports are optional because the commands can also be typed into the "commands" field
  // below.
  control.inputs = {in_port("commands_json", P::Json, "JSON commands (optional)", false),
                    in_port("loop_items", P::Json, "Loop items (optional)", false)};
  control.outputs = {out_port("result", P::Json, "Command results"), out_port("success", P::Text, "Success (true/false)"),
                     out_port("error", P::Text, "Error message if failed"),
                     out_port("loop_results", P::Json, "All loop results")};
  // The default text is a complete JSON array, so a new node starts with something that parses:
  // navigate, wait up to 5000 for the search box, type a text, then click. The selectors hold no
  // quotes of their own, which keeps the escaping to one level.
  control.fields = {
      with_hint(text_field("token", "Extension Token"), "Copy from extension popup"),
      with_hint(textarea_field("commands", "JSON Commands", kSampleCommands), "Array of commands to execute"),
  };
  out.push_back(pending(std::move(control)));

  auto action = type_info("browser_action", "BrowserActionNode", "Browser Action",
                     "Execute a specific browser action (Click, Type, Wait, etc)", "👆", "Automation", "browserAction");
  // Optional ports that, by their descriptions, override the "selector" and "value" fields for a
  // run.
  action.inputs = {in_port("selector_input", P::Text, "Selector (Optional override)", false),
                   in_port("value_input", P::Text, "Value (Optional override)", false)};
  action.outputs = {out_port("result", P::Json, "Result Data"), out_port("success", P::Text, "Success (true/false)")};
  // One "value" field serves several actions: the hint gives it as the text to type, a timeout in
  // milliseconds or an attribute name. A new action has to fit that single field or bring its own.
  action.fields = {
      with_hint(text_field("token", "Extension Token"), "Copy from extension popup"),
      dropdown_field("action", "Action", "click",
                     {"click", "type", "navigate", "wait", "scroll", "hover", "getText", "getAttribute"}),
      with_hint(text_field("selector", "Selector / URL"), "CSS Selector or URL"),
      dropdown_field("selector_type", "Selector Type", "css", {"css", "xpath", "match"}),
      with_hint(text_field("value", "Value / Text / Timeout"), "Text to type, Timeout (ms), or Attribute name"),
  };
  out.push_back(pending(std::move(action)));

  auto extract = type_info("browser_extract", "BrowserExtractNode", "Browser List Extract",
                      "Extract a list of items (text, href, etc.) from a CSS selector", "📋", "Automation",
                      "browserExtract");
  // The trigger port accepts any type because, by its description, it is there to be waited for
  // rather than to supply data.
  extract.inputs = {in_port("selector_input", P::Text, "Selector (Override)", false),
                    in_port("trigger", P::Any, "Trigger (Wait for)", false)};
  extract.outputs = {out_port("items_json", P::Json, "List of Items (JSON)"), out_port("count", P::Text, "Item Count"),
                     out_port("success", P::Text, "Success")};
  // The attributes are one comma-separated text, not a list, so a class has to split "text, href"
  // and drop the blank after the comma.
  extract.fields = {
      text_field("token", "Extension Token"),
      with_hint(text_field("selector", "Item Selector"), "e.g. div.news-item > a"),
      with_hint(text_field("attributes", "Attributes to Extract", "text, href"), "Comma used: text, href, src, innerHTML"),
      dropdown_field("selector_type", "Selector Type", "css", {"css", "xpath", "match"}),
  };
  out.push_back(pending(std::move(extract)));
}

// ---- sheets and scripts --------------------------------------------------------------------

NodeTypePtr script_to_excel_type() {
  auto i = type_info("script_to_excel", "ScriptToExcelNode", "Script to Excel",
                "Convert script JSON to Excel file with Sheet API format", "📊", "Output", "scriptToExcel");
  // Typed Text although script_generator offers its script on a Json port.
  i.inputs = {in_port("json_content", P::Text, "Script JSON from Script Generator")};
  i.outputs = {out_port("file_path", P::Text, "Path to created Excel file"), out_port("output", P::Text, "Status message")};
  i.fields = {
      text_field("output_folder", "Output Folder", "C:/scripts"),
      text_field("category", "Category (optional)"),
      dropdown_field("status", "Status", "pending", {"pending", "processing", "completed"}),
  };
  return pending(std::move(i));
}

NodeTypePtr sheet_creator_type() {
  auto i = type_info("sheet_creator", "SheetCreatorNode", "Sheet Creator", "Create Google Sheet from JSON data", "📊",
                "Output", "sheetCreator");
  // The title and category ports are optional; category_id exists both as a port and as a field of
  // the same name, so a class has to choose which one wins.
  i.inputs = {in_port("json_content", P::Json, "JSON content to populate sheet"),
              in_port("title", P::Text, "Sheet title (optional)", false),
              in_port("category_id", P::Text, "Category ID (optional)", false)};
  i.outputs = {out_port("sheet_id", P::Text, "Created Google Sheet ID"), out_port("sheet_url", P::Text, "Sheet URL"),
               out_port("status", P::Text, "Creation status")};
  // The choice list is left empty on purpose: the categories belong to the user's account and are
  // looked up when the form asks for them.
  auto category = dropdown_field("category_id", "Category", "", {});
  // This text is the key that SheetCreatorNode::field_options compares against, so the two must be
  // changed together.
  category.options_source = "get_categories";
  i.fields = {
      category,
      dropdown_field("initial_status", "Initial Status", "pending",
                     {"pending", "draft", "processing", "completed", "approved"}),
  };
  return pending(std::move(i));
}

}  // namespace

// Collects thirteen descriptions: two video sources, three browser types and eight single ones.
// Each call builds fresh descriptions, so callers share nothing through this function.
NodeTypeList pending_node_types() {
  NodeTypeList out;
  video_source_types(out);
  out.push_back(video_download_type());
  out.push_back(transcript_type());
  out.push_back(script_generator_type());
  out.push_back(tts_type());
  out.push_back(gemini_tts_type());
  browser_types(out);
  out.push_back(script_to_excel_type());
  out.push_back(ffmpeg_merge_type());
  out.push_back(sheet_creator_type());
  return out;
}

}  // namespace calderix::workflow
