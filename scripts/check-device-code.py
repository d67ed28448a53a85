#!/usr/bin/env python3
"""Reads the device code of the frame-path kernels back from a CUDA build and holds it to the
rules a Jetson needs: no double-precision instruction (FP64 runs at 1/32 of FP32 there) and no
stack frame or local memory (a spill or a run-time-indexed array costs a round trip to DRAM per
thread). Prints a table per architecture (registers, shared memory, occupancy at the launch's
block size, FP64 count) and fails naming each kernel and its reason.

  check-device-code.py [--arch sm_53,sm_87] [--all] FILE...

FILE: the library (or object files) built with device code for the listed architectures.
--all lists every kernel in FILE, not only the frame-path ones (nothing fails for the others).
Needs cuobjdump and cu++filt on PATH (the toolkit that built FILE).
"""
import argparse
import re
import subprocess
import sys

# Frame-path kernels: (functor pattern on the demangled name, threads per block at launch,
# known failure or None). A known failure is printed with its reason and does not fail the check.
FRAME_PATH = [
    # remaps, colour conversions, sets and copies of the device layer
    (r"RemapFixed(32)?Kernel<", 256, None),
    (r"RemapKernel<", 256, None),
    (r"ConvertMapsKernel", 256, None),
    (r"SwapRedBlueKernel<", 256, None),
    (r"BgrToGrayKernel", 256, None),
    (r"SetKernel<", 256, None),
    (r"CopyMaskedKernel", 256, None),
    (r"ConvertKernel<(unsigned char|signed char|unsigned short|short|int|float), "
     r"(unsigned char|signed char|unsigned short|short|int|float), ", 256, None),
    (r"ScalarKernel<(unsigned char|short|float)", 256, None),
    (r"BinaryKernel<(unsigned char|short|float)", 256, None),
    (r"BinaryKernel<int, [^,]+, .*(Add|Sub|AbsDiff)Op<", 256, None),
    (r"CompareKernel<", 256, None),
    (r"CompareScalarKernel<", 256, None),
    (r"SplitKernel<", 256, None),
    (r"MergeKernel<", 256, None),
    (r"MakeBorderKernel<", 256, None),
    (r"ResizeNearestKernel<", 256, None),
    (r"ResizeLinearKernel<", 256, None),
    (r"ResizeAreaFastKernel<", 256, None),
    (r"ResizeAreaKernel<", 256, None),
    (r"SumKernel<(unsigned char|short|int),", 256, None),
    (r"SumFinishKernel<(int|long long),", 256, None),
    (r"CountNonZeroKernel<", 256, None),
    (r"MinMaxKernel<", 256, None),
    # the live stitcher's own steps, its maps and the gains
    (r"OpaqueCopyKernel", 256, None),
    (r"GainKernel", 256, None),
    (r"ComposeMapsKernel", 256, None),
    (r"exposure::kernelMultiply", 256, None),
    (r"exposure::kernelMagnitude", 256, None),
    (r"exposure::kernelBlockOverlapIntensity", 64,
     "sums each block pair's overlap in double on purpose, so that neither a large block nor a bright one "
     "loses precision; a float sum would change the gains"),
    # pyramids and blend steps
    (r"PyrDownKernel<", 256, None),
    (r"PyrUpKernel<", 256, None),
    (r"addSrcWeightKernel", 256, None),
    (r"normalizeUsingWeightKernel", 256, None),
    (r"BorderToShortKernel<", 256, None),
    (r"BlendLevelKernel<", 256, None),
    # the calibrator's features: SURF and the kNN matcher
    (r"::(HessianKernel|MaximaKernel)\b", 256, None),
    (r"::OrientationKernel\b", 169, None),
    (r"::DescriptorKernel\b", 400,
     "sinf/cosf keep their reduction for huge angles (a caller's own keypoint angle), a stack array and "
     "double arithmetic that angles in [0, 360) never reach"),
    (r"::KnnL2Kernel\b", 64, None),
    # the graph cut and the seam operations around it
    (r"KernelSolve", 512, None),
    (r"KernelGetResults", 256, None),
    (r"(Set|Update)(Edge|Terminal)Weights", 1024, None),
    (r"LocalizeSeamKernel|UpdatePrevMaskWithSeamKernel|ProcessPrevSeamKernel|UpdateMasksKernel\d", 1024, None),
    (r"CopySubimageWithBorderKernel<", 1024, None),
]

# Per-SM limits: max threads, max blocks, registers, register unit per warp, shared bytes,
# shared allocation unit, shared reserved per block by the system.
LIMITS = {
    "sm_53": (2048, 32, 65536, 256, 65536, 256, 0),
    "sm_62": (2048, 32, 65536, 256, 65536, 256, 0),
    "sm_72": (2048, 32, 65536, 256, 98304, 256, 0),
    "sm_87": (1536, 16, 65536, 256, 167936, 128, 1024),
}

FP64_OPS = re.compile(r"^(DADD|DMUL|DFMA|DSETP|DSET|DMNMX|DMMA)\b|\.F64\b|^MUFU\.(RSQ|RCP)64H")


def run(cmd):
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if res.returncode != 0:
        sys.exit("check-device-code: %s failed: %s" % (" ".join(cmd), res.stderr.strip()))
    return res.stdout


def resources(path, arch):
    out = run(["cuobjdump", "-res-usage", "-arch", arch, path])
    found, name = {}, None
    for line in out.splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            name = m.group(1)
            continue
        if name and "REG:" in line:
            fields = dict(re.findall(r"(\w+(?:\[\d+\])?):(\d+)", line))
            found[name] = {k: int(fields.get(k, 0)) for k in ("REG", "STACK", "SHARED", "LOCAL")}
            name = None
    return found


def fp64_counts(path, arch):
    out = run(["cuobjdump", "-sass", "-arch", arch, path])
    counts, name = {}, None
    for line in out.splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            name = m.group(1)
            counts[name] = [0, 0]
            continue
        m = re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", line)
        if name and m:
            counts[name][1] += 1
            if FP64_OPS.search(m.group(1)):
                counts[name][0] += 1
    return counts


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["cu++filt"], input="\n".join(names) + "\n", stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def short_name(demangled):
    m = re.match(r"void lumaweave::cuda::detail::\w+Trampoline<(.*)>\(.*\)$", demangled)
    s = m.group(1) if m else demangled
    s = re.sub(r"(\(anonymous namespace\)|<unnamed>)::", "", s).replace("lumaweave::cuda::kernels::", "")
    s = s.replace("lumaweave::cuda::", "").replace("lumaweave::", "").replace("cv::cuda::device::", "")
    return re.sub(r"\s+>", ">", s)


def occupancy(arch, regs, shared, threads):
    max_threads, max_blocks, reg_file, reg_unit, smem, smem_unit, smem_reserved = LIMITS[arch]
    warps = (threads + 31) // 32
    per_warp = -(-max(regs, 1) * 32 // reg_unit) * reg_unit
    blocks = min(max_blocks, max_threads // (warps * 32), reg_file // (per_warp * warps))
    if shared:
        need = -(-(shared + smem_reserved) // smem_unit) * smem_unit
        blocks = min(blocks, smem // need)
    return 100.0 * blocks * warps * 32 / max_threads


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--arch", default="sm_53,sm_87")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()

    failures, known, unmatched = [], [], set(p for p, _, _ in FRAME_PATH)
    for arch in args.arch.split(","):
        if arch not in LIMITS:
            sys.exit("check-device-code: no limits known for %s" % arch)
        res, fp = {}, {}
        for path in args.files:
            res.update(resources(path, arch))
            fp.update(fp64_counts(path, arch))
        if not res:
            failures.append("%s: no device code in %s" % (arch, " ".join(args.files)))
            continue
        names = demangle(sorted(res))
        rows = []
        for mangled, r in res.items():
            full = names[mangled]
            rule = next((x for x in FRAME_PATH if re.search(x[0], full)), None)
            if rule is None and not args.all:
                continue
            threads = rule[1] if rule else 256
            unmatched.discard(rule[0] if rule else None)
            f64, total = fp.get(mangled, [0, 0])
            reasons = []
            if f64:
                reasons.append("%d double-precision instructions" % f64)
            if r["STACK"]:
                reasons.append("stack frame of %d bytes" % r["STACK"])
            if r["LOCAL"]:
                reasons.append("%d bytes of local memory" % r["LOCAL"])
            status = "ok"
            if reasons and rule:
                if rule[2]:
                    status = "KNOWN"
                    known.append("%s %s: %s (known: %s)" % (arch, short_name(full), "; ".join(reasons), rule[2]))
                else:
                    status = "FAIL"
                    failures.append("%s %s: %s" % (arch, short_name(full), "; ".join(reasons)))
            elif not rule:
                status = "-"
            rows.append((short_name(full), r["REG"], r["SHARED"], r["STACK"], r["LOCAL"], threads,
                         occupancy(arch, r["REG"], r["SHARED"], threads), f64, total, status))
        rows.sort()
        print("== %s: %d kernels" % (arch, len(rows)))
        print("%-6s %4s %6s %5s %5s %5s %5s %4s %5s  %s" %
              ("status", "reg", "shared", "stack", "local", "block", "occ%", "fp64", "insts", "kernel"))
        for n, reg, sh, st, lo, th, occ, f64, total, status in rows:
            print("%-6s %4d %6d %5d %5d %5d %5.0f %4d %5d  %s" % (status, reg, sh, st, lo, th, occ, f64, total, n))
    for p in sorted(unmatched):
        failures.append("no kernel matches the listed pattern %r (renamed? update the list)" % p)
    for k in known:
        print("known failure: " + k)
    if failures:
        for f in failures:
            print("device-code check FAILED: " + f, file=sys.stderr)
        return 1
    print("device-code check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
