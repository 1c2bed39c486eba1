"""Rank-normalised split-R-hat and bulk and tail effective sample sizes of Vehtari, Gelman,
Simpson, Carpenter and Buerkner (2021), written out with numpy (and the standard library's normal quantile) as ArviZ computes them
(rhat(method="rank"), ess(method="bulk"), ess(method="tail")). Each walker of an ensemble counts
as one chain. Used by make_rank_diagnostics_reference.py and by forge/bench/calibration.py."""
from statistics import NormalDist

import numpy as np

_normal_quantile = np.vectorize(NormalDist().inv_cdf)


def average_ranks(values):
    """Ranks 1..n of a flat array, ties sharing the mean of their ranks."""
    order = np.argsort(values, kind="mergesort")
    sorted_values = values[order]
    ranks = np.empty(values.size)
    start = 0
    while start < values.size:
        end = start
        while end + 1 < values.size and sorted_values[end + 1] == sorted_values[start]:
            end += 1
        ranks[order[start:end + 1]] = (start + end) / 2.0 + 1.0
        start = end + 1
    return ranks


def split_chains(x):
    """(chains, draws) -> (2 chains, draws // 2): the first and the last half of every chain."""
    half = x.shape[1] // 2
    return np.vstack([x[:, :half], x[:, x.shape[1] - half:]])


def z_scale(x):
    ranks = average_ranks(x.ravel()).reshape(x.shape)
    return _normal_quantile((ranks - 0.375) / (x.size + 0.25))


def rhat_plain(x):
    n = x.shape[1]
    between = n * np.var(x.mean(axis=1), ddof=1)
    within = np.mean(np.var(x, axis=1, ddof=1))
    return np.sqrt((between / within + n - 1) / n)


def rhat_rank(x):
    split = split_chains(x)
    bulk = rhat_plain(z_scale(split))
    tail = rhat_plain(z_scale(np.abs(split - np.median(split))))
    return max(bulk, tail)


def autocov(x):
    n = x.shape[1]
    m = 2 * n
    centred = x - x.mean(axis=1, keepdims=True)
    f = np.fft.rfft(centred, n=m, axis=1)
    return np.fft.irfft(f * np.conjugate(f), n=m, axis=1)[:, :n] / n


def ess_plain(x):
    x = np.asarray(x, dtype=float)
    chains, n = x.shape
    if np.max(x) - np.min(x) < np.finfo(float).resolution:
        return float(x.size)
    acov = autocov(x)
    mean_var = np.mean(acov[:, 0]) * n / (n - 1.0)
    var_plus = mean_var * (n - 1.0) / n
    if chains > 1:
        var_plus += np.var(x.mean(axis=1), ddof=1)
    rho = np.zeros(n)
    even, odd = 1.0, 1.0 - (mean_var - np.mean(acov[:, 1])) / var_plus
    rho[0], rho[1] = even, odd
    t = 1
    while t < n - 3 and even + odd > 0.0:
        even = 1.0 - (mean_var - np.mean(acov[:, t + 1])) / var_plus
        odd = 1.0 - (mean_var - np.mean(acov[:, t + 2])) / var_plus
        if even + odd >= 0:
            rho[t + 1], rho[t + 2] = even, odd
        t += 2
    max_t = t - 2
    if even > 0:
        rho[max_t + 1] = even
    t = 1
    while t <= max_t - 2:
        if rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]:
            rho[t + 1] = rho[t + 2] = (rho[t - 1] + rho[t]) / 2.0
        t += 2
    total = chains * n
    tau = -1.0 + 2.0 * np.sum(rho[: max_t + 1]) + np.sum(rho[max_t + 1: max_t + 2])
    tau = max(tau, 1 / np.log10(total))
    return total / tau


def ess_bulk(x):
    return ess_plain(z_scale(split_chains(x)))


def ess_tail(x):
    low = ess_plain(split_chains((x <= np.quantile(x, 0.05)).astype(float)))
    high = ess_plain(split_chains((x <= np.quantile(x, 0.95)).astype(float)))
    return min(low, high)


def diagnose(chain):
    """chain: (steps, walkers, parameters), as a chain store holds it. Per parameter (rhat, bulk, tail)."""
    out = []
    for k in range(chain.shape[2]):
        x = np.ascontiguousarray(chain[:, :, k].T)  # (walkers, steps)
        out.append((rhat_rank(x), ess_bulk(x), ess_tail(x)))
    return out
