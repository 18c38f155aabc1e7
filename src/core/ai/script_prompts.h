#pragma once
// The texts sent to the language model: the single-request prompt, the chunk prompt, the
// video prompt and the audio-mode rule they share.
#include "core/ai/script_options.h"

#include <string>

namespace calderix::ai {

enum class AudioMode { Narrator, Dialogue, NoAudio };

AudioMode audio_mode_of(const ScriptOptions& options);

struct VoiceoverInstruction {
  std::string rule;            // rule 6 text
  std::string narrator_line;   // example line (or empty)
  std::string voiceover_line;  // example line inside prompt_video (or empty)
  std::string duration_line;   // example line inside scene
};

VoiceoverInstruction build_voiceover_instruction(const ScriptOptions& options);
std::string build_full_prompt(const std::string& text, const ScriptOptions& options);
std::string build_chunk_prompt(const std::string& chunk, int start_id, const ScriptOptions& options);
std::string build_video_analysis_prompt(const ScriptOptions& options);

}  // namespace calderix::ai
