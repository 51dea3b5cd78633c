#include "mcp/tool_families.h"

#include "mcp/blame_diff_tools.h"
#include "mcp/commit_tools.h"
#include "mcp/graph_tools.h"
#include "mcp/orchestration_tools.h"
#include "mcp/output_tools.h"
#include "mcp/template_tools.h"
#include "mcp/thread_tools.h"
#include "mcp/working_memory_tools.h"

namespace mcp {

ToolTable build_tool_table() {
  ToolTable table;
  // One line per family, each `register_<family>_tools(table)` declared in its own header: the
  // prompt templates, the graph reading, thread and commit, orchestration, working memory, blame
  // and diff, and output display tools.
  register_prompt_template_tools(table);
  register_graph_tools(table);
  register_thread_tools(table);
  register_commit_tools(table);
  register_orchestration_tools(table);
  register_working_memory_tools(table);
  register_blame_diff_tools(table);
  register_output_tools(table);
  return table;
}

}  // namespace mcp
