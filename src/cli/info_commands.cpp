// `version` and `model-info`: fixed sheets about this build.
#include <cstdio>
#include <string>

#include "build_config.hpp"
#include "cli/command_table.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"

namespace tolvane::cli {

// Prints two fixed text sheets: the version line, and the model, region and backend choices with
// example calls. Neither command looks at its arguments, and apart from the version the model
// sheet is made of literals, so its choices and "(default)" marks must be edited by hand when the
// options change.
void cmd_version(const ArgRecord&) { print_line(version_line()); }

void cmd_model_info(const ArgRecord&) {
  const std::string rule_double(55, '=');
  const std::string rule_single(55, '-');
  print_line(std::string("\nTolvane ANPR v") + build::version + " — Model Info");
  print_line(rule_double);
  print_line("\n★ V17 MODELS");
  print_line(rule_single);
  print_line("\n  Detector (--detector-model):");
  // "(default)" is part of the printed text only; it selects nothing.
  for (const char* choice : {"320p_fp32", "640p_fp32 (default)"}) print_line(std::string("    • ") + choice);
  print_line("\n  OCR (--ocr-model):");
  for (const char* choice : {"fp32 (default)", "int8"}) print_line(std::string("    • ") + choice);
  print_line("\n  Models are placed once in the data root, ~/.tolvane/anpr/.");
  print_line("  After that they run offline; copy that folder to an offline machine.");
  print_line("\n\nRegions (--region)");
  print_line(rule_single);
  // The rows are printed in this order, so a new region belongs where it should appear.
  static const std::pair<const char*, const char*> regions[] = {
      {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
      {"na", "North America (US, CA, MX)"},
      {"kr", "Korea"},
      {"cn", "China"},
      {"jp", "Japan"},
      {"univ", "Universal (default)"},
  };
  for (const auto& [code, description] : regions) {
    char line[160];
    // "%-8s" pads the code to eight columns, so the descriptions line up: "na" gets six spaces of
    // padding and "univ" four, then one separator. snprintf cuts a row at 159 characters, far more
    // than the present rows need.
    std::snprintf(line, sizeof line, "    %-8s %s", code, description);
    print_line(line);
  }
  print_line("  Also accepts 2-letter codes (de, us, au) or names (germany, korea)");
  print_line("\n\nBackends (--backend)");
  print_line(rule_single);
  print_line("    cpu        Default, all platforms");
  print_line("    cuda       NVIDIA GPU (requires onnxruntime-gpu)");
  print_line("    directml   Windows GPU (requires onnxruntime-directml)");
  print_line("\n\nExamples");
  print_line(rule_single);
  print_line("  tl-anpr photo.jpg");
  print_line("  tl-anpr photo.jpg --region kr");
  print_line("  tl-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32");
  print_line("  tl-anpr photo.jpg --backend cuda");
  print_line("  tl-anpr *.jpg --json results.json");
}

}  // namespace tolvane::cli
