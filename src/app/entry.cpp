#include "app/entry.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/main_run.h"
#include "app/run_log.h"
#include "inputs/data_read.h"
#include "inputs/par_read.h"
#include "results/number_text.h"

namespace cbfit {
namespace {

void remove_quietly(const char* path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

int run_program(std::ostream& out, std::ostream& err) {
  try {
    log_to_file("Program Start");
    const LightCurveSet curves = DataRead("Input_Data", {}, &out);
    const StartingValues par_list = ParRead("Par_input.csv", curves.band_list);
    remove_quietly("step1.h5");
    remove_quietly("step2.h5");
    const MainRunResult result = Main_run(curves.data_list, curves.band_list, par_list, out, err);
    const std::vector<double> values = final_list(result);
    log_to_file("Program Finish");
    out << "Par_output.csv has been automatically generated, containing information on parameter values and "
           "boundary values.\n";
    out << "Final calculation result: " << bracketed_list(values, ", ") << '\n';
    out << "Goodness-of-fit r\u00b2 = " << fixed_text(result.r_2, 6) << '\n';
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    out.flush();
    err << "cbfit: error: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace cbfit
