// The AI settings commands with their JSON keys and reply shapes. A key is
// only ever sent: no reply carries one back.
import { invoke } from '../ipc';

export type AiProfile = {
  id: number;
  name: string;
  protocol: string;
  base_url: string;
  has_api_key: boolean;
  // Stored, but sealed by another installation (a restored backup): enter it again.
  api_key_unreadable: boolean;
  models: string[];
  created_at: number;
};

export type AiAssignment = { feature: string; profile_id: number; model: string };

export type AiConfig = { provider: string; api_key: string; base_url: string; model: string };

export const listAiProfiles = () => invoke<AiProfile[]>('list_ai_profiles');
export const addAiProfile = (name: string, protocol: string, baseUrl: string, apiKey: string) =>
  invoke<AiProfile>('add_ai_profile', { name, protocol, baseUrl, apiKey });
export const updateAiProfile = (id: number, name: string, baseUrl: string, apiKey: string, clearApiKey: boolean) =>
  invoke<null>('update_ai_profile', { id, name, baseUrl, apiKey, clearApiKey });
export const deleteAiProfile = (id: number) => invoke<null>('delete_ai_profile', { id });
export const fetchAiModels = (profileId: number) => invoke<string[]>('fetch_ai_models', { profileId });
// Replaces a profile's kept model list, for providers that list none or not the one wanted.
export const setProfileModels = (id: number, models: string[]) => invoke<null>('set_profile_models', { id, models });
export const testAiProfile = (profileId: number, model: string) =>
  invoke<string>('test_ai_profile', { profileId, model });
export const testAiConnection = (config: AiConfig) => invoke<string>('test_ai_connection', { config });

export const listAiAssignments = () => invoke<AiAssignment[]>('list_ai_assignments');
export const setAiAssignment = (feature: string, profileId: number, model: string) =>
  invoke<null>('set_ai_assignment', { feature, profileId, model });

export const getPrompt = (task: string) => invoke<string | null>('get_prompt', { task });
export const setPrompt = (task: string, value: string) => invoke<null>('set_prompt', { task, value });
