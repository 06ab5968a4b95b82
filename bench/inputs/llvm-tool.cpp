// A small compiler driver over LLVM's libraries: reads IR, compiles it for
// any registered target to an object or assembly file.
#include "llvm/CodeGen/CommandFlags.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Module.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/ToolOutputFile.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/Host.h"
using namespace llvm;
// Carries one module through a fixed sequence in main: parse, set triple and data layout, optimise
// at O2, then emit code through the legacy pass manager. The target machine is made before either
// pipeline, since both depend on it. Each failure ends the run with status 1.
static cl::opt<std::string> Input(cl::Positional, cl::desc("<input>"), cl::init("-"));
static cl::opt<std::string> Output("o", cl::desc("output"), cl::init("-"));
static cl::opt<std::string> TripleName("mtriple", cl::desc("triple"), cl::init(""));
static cl::opt<bool> Asm("S", cl::desc("assembly"));
int main(int argc, char **argv) {
  InitLLVM X(argc, argv);
  // Fills the registry that lookupTarget searches; without it no triple would resolve.
  InitializeAllTargets(); InitializeAllTargetMCs(); InitializeAllAsmPrinters(); InitializeAllAsmParsers();
  cl::ParseCommandLineOptions(argc, argv, "tool\n");
  LLVMContext Ctx; SMDiagnostic Err;
  std::unique_ptr<Module> M = parseIRFile(Input, Err, Ctx);
  if (!M) { Err.print(argv[0], errs()); return 1; }
  // The module's own triple is overwritten either way: by -mtriple, or by the host's default when
  // that is empty.
  std::string T = TripleName.empty() ? sys::getDefaultTargetTriple() : TripleName.getValue();
  M->setTargetTriple(T);
  std::string E; const Target *Tg = TargetRegistry::lookupTarget(T, E);
  if (!Tg) { errs() << E << "\n"; return 1; }
  std::unique_ptr<TargetMachine> TM(Tg->createTargetMachine(T, "generic", "", TargetOptions(), None));
  // Must precede the passes, so that the optimiser assumes the same sizes and alignments as the
  // code generator.
  M->setDataLayout(TM->createDataLayout());
  // Run the default optimisation pipeline first, to pull in the passes.
  PassBuilder PB(TM.get()); LoopAnalysisManager LAM; FunctionAnalysisManager FAM; CGSCCAnalysisManager CGAM; ModuleAnalysisManager MAM;
  PB.registerModuleAnalyses(MAM); PB.registerCGSCCAnalyses(CGAM); PB.registerFunctionAnalyses(FAM); PB.registerLoopAnalyses(LAM);
  // Lets analyses at one level, such as functions, reach those at another; needed before the
  // pipeline runs.
  PB.crossRegisterProxies(LAM, FAM, CGAM, MAM);
  PB.buildPerModuleDefaultPipeline(OptimizationLevel::O2).run(*M, MAM);
  // The destructor deletes the output file unless keep() was called, so the early return below
  // leaves no partial file.
  std::error_code EC; ToolOutputFile Out(Output, EC, sys::fs::OF_None);
  if (EC) { errs() << EC.message() << "\n"; return 1; }
  legacy::PassManager PM;
  // A true result means the target cannot emit the requested kind of file.
  if (TM->addPassesToEmitFile(PM, Out.os(), nullptr, Asm ? CGFT_AssemblyFile : CGFT_ObjectFile)) return 1;
  PM.run(*M); Out.keep(); return 0;
}
