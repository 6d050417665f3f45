// MLP and mixture-of-experts MLP blocks: construction, forwards and adapter installation.
#include <vector>

#include "ext_api.h"
#include "ext_blocks.h"
#include "ext_common.h"
#include "hip/q_matrix.h"
#include "hip/q_mlp.h"

using namespace ext_blocks;

// Builds an MLP block from matrices made earlier by make_q_matrix. A q_gate of 0 makes an ungated
// block, and an absent layernorm makes one without its own norm; up_proj and down_proj are
// required. Sizes are checked before the block is created, so a rejected call leaves nothing to
// clean up.
uintptr_t make_q_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                     uintptr_t q_gate, uintptr_t q_up, uintptr_t q_down, at::Tensor temp_state, at::Tensor temp_a,
                     at::Tensor temp_b, at::Tensor temp_dq, int max_rows, bool act_gelu, bool has_residual) {
    const bool has_norm = !is_absent(layernorm);
    check_dtype_opt(layernorm, "layernorm", at::kHalf);
    if (has_norm) TORCH_CHECK(layernorm.dim() == 1, "layernorm must be 1-dimensional");
    // The size comparison relies on layernorm having been found 1-dimensional above. A matrix's
    // height is its input feature count, so it has to equal the number of normalized values per
    // row.
    if (q_gate && has_norm)
        TORCH_CHECK(handle_get<QMatrix>(q_gate, "QMatrix")->height == layernorm.size(0), "gate_proj is wrong shape");
    if (has_norm)
        TORCH_CHECK(handle_get<QMatrix>(q_up, "QMatrix")->height == layernorm.size(0), "up_proj is wrong shape");

    // The forward writes through these sizes: refuse what would make a kernel leave a buffer.
    QMatrix* gate = q_gate ? handle_get<QMatrix>(q_gate, "QMatrix") : nullptr;
    QMatrix* up = handle_get<QMatrix>(q_up, "QMatrix");
    QMatrix* down = handle_get<QMatrix>(q_down, "QMatrix");
    // Height counts input features and width output features. With an up_proj of height 4096 and
    // width 11008, columns is 4096 and intermediate is 11008, so down_proj must have height 11008
    // and width 4096.
    const int columns = up->height, intermediate = up->width;
    if (gate)
        TORCH_CHECK(gate->height == up->height && gate->width == up->width,
                    "gate_proj is wrong shape: it must have the shape of up_proj");
    TORCH_CHECK(down->height == intermediate && down->width == columns,
                "down_proj is wrong shape: it must be (width of up_proj) x (height of up_proj)");
    // The buffer sizes demanded below are products with max_rows, so a negative value would turn
    // them into meaningless negative requirements.
    TORCH_CHECK(max_rows >= 0, "max_rows must not be negative");
    if (has_norm) {
        check_buffer(layernorm, "layernorm", columns);
        // The cast widens the product before multiplying: 524288 rows of 4096 columns is
        // 2147483648 elements, one more than a 32-bit int can hold. temp_state is demanded only
        // when the block has a norm.
        check_buffer(temp_state, "temp_state", (int64_t)max_rows * columns);
    }
    // The bias is read only by a layer norm; with an RMS norm (or none) it is ignored.
    if (has_norm && !layernorm_is_rms && !is_absent(layernorm_bias))
        check_buffer(layernorm_bias, "layernorm_bias", columns);
    // Both intermediate buffers hold one up_proj-sized output row per input row. temp_b is needed
    // only with a gate, when two such results exist side by side.
    check_buffer(temp_a, "temp_a", (int64_t)max_rows * intermediate);
    if (gate) check_buffer(temp_b, "temp_b", (int64_t)max_rows * intermediate);
    // One temp_dq serves all the matrices of the block, so it is checked against each of them in
    // turn, and the most demanding one decides whether it is large enough.
    if (!is_absent(temp_dq)) {
        check_buffer(temp_dq, "temp_dq", 0);
        if (gate) check_temp_dq(temp_dq, gate, "gate_proj");
        check_temp_dq(temp_dq, up, "up_proj");
        check_temp_dq(temp_dq, down, "down_proj");
    }

    // The block gets raw pointers and owns none of this memory. Without a gate, temp_b is passed
    // as null even if the caller supplied one, matching the size check that was skipped for it.
    QMLP* mlp = new QMLP(ptr_or_null<half>(layernorm), ptr_or_null<half>(layernorm_bias), layernorm_is_rms,
                         norm_epsilon, gate, up, down, ptr_or_null<half>(temp_state), ptr_or_null<half>(temp_a),
                         gate ? ptr_or_null<half>(temp_b) : nullptr, ptr_or_null<half>(temp_dq), max_rows, act_gelu,
                         has_residual);
    // Registers the tensors behind those raw pointers together with the block. The matrix handles
    // go along too, as the block keeps plain pointers to objects that free_q_matrix can delete
    // separately.
    return handle_register(mlp,
                           ext_handles::present({layernorm, layernorm_bias, temp_state, temp_a,
                                                 gate ? temp_b : at::Tensor(), temp_dq}),
                           {q_gate, q_up, q_down});
}

void free_q_mlp(uintptr_t handle) { handle_free<QMLP>(handle, "QMLP"); }

// Builds a mixture-of-experts block. For expert i, w1[i] and w3[i] go from hidden_dim to the
// intermediate size and w2[i] goes back; the experts share one set of work buffers, so their
// shapes must all agree.
uintptr_t make_q_moe_mlp(at::Tensor layernorm, at::Tensor layernorm_bias, bool layernorm_is_rms, float norm_epsilon,
                         at::Tensor gate, int num_experts, int num_experts_per_token,
                         const std::vector<uintptr_t>& w1, const std::vector<uintptr_t>& w2,
                         const std::vector<uintptr_t>& w3, at::Tensor temp_state, at::Tensor temp_gathered_state,
                         at::Tensor temp_a, at::Tensor temp_b, at::Tensor temp_logits, at::Tensor temp_dq,
                         int max_rows, bool act_gelu) {
    // The three lists, one entry per expert each.
    TORCH_CHECK(w2.size() == w1.size() && w3.size() == w1.size(), "w1, w2 and w3 must have the same length");
    std::vector<QMatrix*> m1, m2, m3;
    // Resolves the handles into three parallel lists, where index i refers to the same expert in
    // each. The equal-length check above keeps w2[i] and w3[i] in range.
    for (size_t i = 0; i < w1.size(); ++i) {
        m1.push_back(handle_get<QMatrix>(w1[i], "QMatrix"));
        m2.push_back(handle_get<QMatrix>(w2[i], "QMatrix"));
        m3.push_back(handle_get<QMatrix>(w3[i], "QMatrix"));
    }

    check_dtype(layernorm, "layernorm", at::kHalf);
    // The rank is checked first because the following lines read both dimensions: gate has one row
    // per expert and one column per hidden feature.
    TORCH_CHECK(gate.dim() == 2, "gate must be 2-dimensional");
    check_shapes(layernorm, 0, gate, 1, "layernorm", "gate");
    TORCH_CHECK(gate.size(0) == num_experts, "gate output features != num_experts");

    // Only these expert counts have a routing kernel: refuse the others now rather than doing
    // nothing in every forward.
    TORCH_CHECK(num_experts == 4 || num_experts == 8 || num_experts == 16, "num_experts must be 4, 8 or 16");
    TORCH_CHECK((int64_t)w1.size() == num_experts, "w1, w2 and w3 must have num_experts entries");
    TORCH_CHECK(num_experts_per_token >= 1 && num_experts_per_token <= num_experts,
                "num_experts_per_token must be between 1 and num_experts");
    TORCH_CHECK(max_rows >= 0, "max_rows must not be negative");
    TORCH_CHECK(!is_absent(layernorm), "layernorm is required");
    const int hidden_dim = (int)gate.size(1);
    // Element 0 exists here, since the list length was matched to num_experts, which is at least
    // 4. The first expert sets the intermediate size that the loop requires of the rest.
    const int intermediate = m1[0]->width;
    for (int i = 0; i < num_experts; ++i) {
        TORCH_CHECK(m1[i]->height == hidden_dim && m1[i]->width == intermediate,
                    "w1 is wrong shape: every expert's w1 must be hidden_dim x the intermediate size");
        TORCH_CHECK(m3[i]->height == hidden_dim && m3[i]->width == intermediate,
                    "w3 is wrong shape: every expert's w3 must be hidden_dim x the intermediate size");
        TORCH_CHECK(m2[i]->height == intermediate && m2[i]->width == hidden_dim,
                    "w2 is wrong shape: every expert's w2 must be the intermediate size x hidden_dim");
    }
    check_buffer(layernorm, "layernorm", hidden_dim);
    check_buffer(gate, "gate", (int64_t)num_experts * hidden_dim);
    // The bias is read only by a layer norm; with an RMS norm (or none) it is ignored.
    if (!layernorm_is_rms && !is_absent(layernorm_bias)) check_buffer(layernorm_bias, "layernorm_bias", hidden_dim);
    check_buffer(temp_state, "temp_state", (int64_t)max_rows * hidden_dim);
    check_buffer(temp_a, "temp_a", (int64_t)max_rows * intermediate);
    check_buffer(temp_b, "temp_b", (int64_t)max_rows * intermediate);
    // One routing score per expert for each row: 2048 rows with 8 experts need 16384 halves.
    check_buffer(temp_logits, "temp_logits", (int64_t)max_rows * num_experts);
    // The expert products always take the fused path, so temp_dq never holds a whole matrix here;
    // it is passed on to the GEMMs and must still be a half device buffer.
    if (!is_absent(temp_dq)) check_buffer(temp_dq, "temp_dq", 0);

    QMoEMLP* moe = new QMoEMLP(ptr_or_null<half>(layernorm), ptr_or_null<half>(layernorm_bias), layernorm_is_rms,
                               norm_epsilon, ptr_or_null<half>(gate), num_experts, num_experts_per_token, m1, m2, m3,
                               ptr_or_null<half>(temp_state), ptr_or_null<half>(temp_gathered_state),
                               ptr_or_null<half>(temp_a), ptr_or_null<half>(temp_b), ptr_or_null<half>(temp_logits),
                               ptr_or_null<half>(temp_dq), max_rows, hidden_dim, act_gelu);
    // Flattens the three lists into one for registration, so 8 experts give 24 handles.
    std::vector<uintptr_t> matrices(w1);
    matrices.insert(matrices.end(), w2.begin(), w2.end());
    matrices.insert(matrices.end(), w3.begin(), w3.end());
    return handle_register(moe,
                           ext_handles::present({layernorm, layernorm_bias, gate, temp_state, temp_gathered_state,
                                                 temp_a, temp_b, temp_logits, temp_dq}),
                           matrices);
}

void free_q_moe_mlp(uintptr_t handle) { handle_free<QMoEMLP>(handle, "QMoEMLP"); }

void q_mlp_forward_(uintptr_t q_mlp, at::Tensor x, const std::vector<uintptr_t>& loras, at::Tensor loras_temp) {
    check_dtype(x, "x", at::kHalf);
    QMLP* mlp = handle_get<QMLP>(q_mlp, "QMLP");
    // This must come before the shape check, which already follows mlp->up, a pointer left
    // dangling if that matrix has been freed.
    check_matrices_live<QMLP>(q_mlp, "QMLP");
    const ExtDeviceGuard device_guard(at::device_of(x));
    TORCH_CHECK(x.dim() == 2 && x.size(1) == mlp->up->height, "x is wrong shape");
    // The work buffers were sized for max_rows at construction, so a longer input would run past
    // their ends.
    TORCH_CHECK(x.size(0) <= mlp->max_rows, "Too many rows in x");
    check_device_tensor(x, "x");
    const int rows = (int)x.size(0);
    // The adapters share loras_temp, so the largest applied rank sets its size: ranks 16, 8 and 32
    // need room for 32. An ungated block counts 0 for the gate, whose adapters it never applies.
    int max_rank = std::max(std::max(mlp->gate ? lora_max_applied_rank(mlp->gate_proj_lora, loras) : 0,
                                     lora_max_applied_rank(mlp->up_proj_lora, loras)),
                            lora_max_applied_rank(mlp->down_proj_lora, loras));
    check_loras_temp(loras_temp, max_rank, rows);

    hipblasHandle_t handle = ext_blas_handle();
    mlp->forward_(handle, ptr_or_null<half>(x), rows, (int)x.size(1), loras, ptr_or_null<half>(loras_temp));
}

// Installs adapters for the three projections. Each slot ties a pair of input maps to the matrix
// that their sizes are checked against and to the block's own map that receives them.
int q_mlp_set_loras(uintptr_t q_mlp, LoraMap& gate_proj_lora_a, LoraMap& gate_proj_lora_b, LoraMap& up_proj_lora_a,
                    LoraMap& up_proj_lora_b, LoraMap& down_proj_lora_a, LoraMap& down_proj_lora_b) {
    QMLP* mlp = handle_get<QMLP>(q_mlp, "QMLP");
    check_matrices_live<QMLP>(q_mlp, "QMLP");
    std::vector<LoraSlot> slots;
    // An ungated block installs gate adapters too (it never applies them); without a gate matrix
    // their sizes are checked against each other only.
    slots.push_back({"gate_proj", &gate_proj_lora_a, &gate_proj_lora_b, mlp->gate, &mlp->gate_proj_lora});
    slots.push_back({"up_proj", &up_proj_lora_a, &up_proj_lora_b, mlp->up, &mlp->up_proj_lora});
    slots.push_back({"down_proj", &down_proj_lora_a, &down_proj_lora_b, mlp->down, &mlp->down_proj_lora});
    return set_loras<QMLP>(q_mlp, "QMLP", slots);
}

// Runs the mixture-of-experts block on x. Unlike q_mlp_forward_, it takes no adapters, so there is
// no rank or adapter buffer to check.
void q_moe_mlp_forward_(uintptr_t q_moe_mlp, at::Tensor x) {
    check_dtype(x, "x", at::kHalf);
    QMoEMLP* moe = handle_get<QMoEMLP>(q_moe_mlp, "QMoEMLP");
    check_matrices_live<QMoEMLP>(q_moe_mlp, "QMoEMLP");
    const ExtDeviceGuard device_guard(at::device_of(x));
    TORCH_CHECK(x.dim() == 2 && x.size(1) == moe->hidden_dim, "x is wrong shape");
    TORCH_CHECK(x.size(0) <= moe->max_rows, "Too many rows in x");
    check_device_tensor(x, "x");
    hipblasHandle_t handle = ext_blas_handle();
    moe->forward_(handle, ptr_or_null<half>(x), (int)x.size(0), (int)x.size(1));
}
