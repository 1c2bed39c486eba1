/*
 * Times one Adam training step of a tanh network with 10 inputs and three hidden layers on random
 * data, and prints the average per step and per sample; width and batch size come from the command
 * line.
 */
#include <chrono>
#include <iostream>
#include "mlp.h"
int main(int argc, char** argv) {
  torch::set_num_threads(2);
  torch::manual_seed(1);
  const long w = argc > 1 ? std::atol(argv[1]) : 256;
  const long bsz = argc > 2 ? std::atol(argv[2]) : 512;
  cbfit::train::Mlp net(cbfit::train::MlpShape{10, w, 3, 19 * 24, cbfit::onnx_export::Activation::kTanh});
  auto x = torch::rand({bsz, 10});
  auto y = torch::rand({bsz, 19 * 24});
  torch::optim::Adam adam(net->parameters(), 1e-3);
  // Three untimed steps come first, so that Adam's lazily created moment buffers and the first
  // allocations stay out of the average.
  for (int i = 0; i < 3; ++i) { adam.zero_grad(); auto l = (net->forward(x) - y).pow(2).mean(); l.backward(); adam.step(); }
  const auto t0 = std::chrono::steady_clock::now();
  const int n = 50;
  for (int i = 0; i < n; ++i) { adam.zero_grad(); auto l = (net->forward(x) - y).pow(2).mean(); l.backward(); adam.step(); }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "step " << 1e3 * s / n << " ms, per sample " << 1e6 * s / n / double(bsz) << " us\n";
}
