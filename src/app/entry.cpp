#include "app/entry.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>

#include "app/convention_report.h"
#include "app/folder_lock.h"
#include "app/run_fit.h"
#include "app/run_log.h"
#include "fitting/sampler/chain_store.h"
#include "inputs/light_curve_loader.h"
#include "inputs/starting_values.h"
#include "util/number_text.h"
#include "util/errors.h"

namespace cbfit {
namespace {

void remove_quietly(const char* path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string failure_message(const std::exception_ptr& failure, std::string_view doing) {
  try {
    std::rethrow_exception(failure);
  } catch (const InputError& e) {
    return e.what();
  } catch (const ModelError& e) {
    return e.what();
  } catch (const OutputError& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return "internal error: out of memory while " + std::string(doing);
  } catch (const std::exception& e) {
    return "internal error: " + std::string(e.what()) + " while " + std::string(doing);
  } catch (...) {
    return "internal error: an unknown failure while " + std::string(doing);
  }
}

int run_program(std::ostream& out, std::ostream& err) {
  skip_hdf5_shutdown_at_exit();  // first: a store that met a full disk is closed by its owner
  const char* doing = "locking the working folder";
  try {
    // Before anything is deleted or written: a second run in this folder stops here.
    const FolderLock lock;
    doing = "writing the run log";
    log_to_file("Program Start");
    doing = "reading the light curves";
    // The run settings are read once, here, and handed to every layer.
    const RunSettings settings = read_run_settings("data.json");
    const LightCurveSet loaded = load_light_curves("Input_Data", settings, {}, &out);
    doing = "reading the starting values";
    const StartingValues starting_values = read_starting_values("Par_input.csv", loaded.bands);
    remove_quietly("step1.h5");
    remove_quietly("step2.h5");
    // A convention choice of an earlier run never stands beside this run's outputs.
    remove_quietly(kOppositeStep1);
    remove_quietly(kOppositeStep2);
    remove_quietly("convention.json");
    doing = "fitting (sampling, best-fit products, figures and summary)";
    const FitResult result = run_fit(loaded.curves, loaded.bands, starting_values, settings, out, err, loaded.opposite_curves);
    doing = "reporting the results";
    const std::vector<double> values = final_list(result);
    log_to_file("Program Finish");
    out << "Par_output.csv has been automatically generated, containing information on parameter values and "
           "boundary values.\n";
    out << "Final calculation result: " << bracketed_list(values, ", ") << '\n';
    out << "Goodness-of-fit r\u00b2 = " << fixed_text(result.r_2, 6) << '\n';
    out.flush();
    return 0;
  } catch (...) {
    out.flush();
    err << "cbfit: error: " << failure_message(std::current_exception(), doing) << '\n';
    return 1;
  }
}

}  // namespace cbfit
